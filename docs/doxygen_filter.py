#!/usr/bin/env python3
"""Turns the plain comments of a public header into Doxygen's documentation comments.

Usage: doxygen_filter.py HEADER   (Doxygen's INPUT_FILTER; writes the result to stdout)

The headers are written for people: a comment before a declaration says what it does,
a comment after a field or constant on its own line says what it holds. Doxygen only
reads its own comment forms, so this filter rewrites, keeping every line where it was:

  - the file's first comment             -> the file's documentation (@file)
  - a comment right before declarations  -> their documentation; when it stands over
                                             several declarations, each of them gets it
  - a comment after code on its line     -> the documentation of that member (<)
  - a comment followed by a blank line   -> a paragraph of the file's documentation
                                             ("---- Title ----" becomes its heading, and
                                             documents a run of bare declarations after
                                             it); a heading or a line alone stays plain

Comments inside function bodies, after preprocessor lines other than #define and after
a closing brace are left alone. Characters Doxygen would read as commands (\\ @ < > & #)
are escaped, so the text is shown as written.
"""
import re
import sys

SCOPE_WORDS = re.compile(r'\b(namespace|class|struct|union|enum)\b|extern\s+"C"')
SEPARATOR = re.compile(r"^-{3,}\s*(.*?)\s*-*$")


def scan(src):
    """Comments (start, end, kind) and braces (pos, char) outside strings and comments."""
    comments, braces = [], []
    i, n = 0, len(src)
    while i < n:
        if src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            comments.append((i, j, "block"))
            i = j
        elif src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            comments.append((i, j, "line"))
            i = j
        elif src[i] in "\"'" and not (src[i] == "'" and i > 0 and src[i - 1].isalnum()):
            quote, j = src[i], i + 1
            while j < n and src[j] != quote and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            i = j + 1
        else:
            if src[i] in "{}":
                braces.append((i, src[i]))
            i += 1
    return comments, braces


def body_ranges(src, comments, braces):
    """Character ranges inside function bodies and initialisers (not scopes)."""
    code = list(src)
    for start, end, _ in comments:
        code[start:end] = " " * (end - start)
    code = "".join(code)
    # A preprocessor line ends whatever came before it, like a semicolon.
    code = re.sub(r"(?m)^[ \t]*#.*$", lambda m: ";" + " " * (len(m.group(0)) - 1), code)
    ranges, stack = [], []
    for pos, ch in braces:
        if ch == "{":
            head_start = max(code.rfind(c, 0, pos) for c in ";{}")
            head = code[head_start + 1:pos]
            stack.append((pos, bool(SCOPE_WORDS.search(head)) and "(" not in head.split("{")[0]))
        elif stack:
            start, is_scope = stack.pop()
            if not is_scope and not any(not s for _, s in stack):
                ranges.append((start, pos))
    return ranges


def escape(text):
    # Doxygen shows quoted text as it stands, so only what lies outside quotes is escaped.
    parts = re.split(r'("[^"]*")', text)
    return "".join(p if p.startswith('"') and p.endswith('"') and len(p) > 1
                   else re.sub(r"([\\@<>&#])", r"\\\1", p) for p in parts)


def comment_text(src, start, end, kind):
    """The words of a comment without its markers, as lines."""
    raw = src[start:end]
    if kind == "block":
        raw = raw[2:-2]
        lines = raw.split("\n")
        lines = [re.sub(r"^\s*\* ?", "", l) if re.match(r"^\s*\*", l) else l.lstrip()
                 for l in lines]
    else:
        lines = [re.sub(r"^\s*// ?", "", l) for l in raw.split("\n")]
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    lines = [l.rstrip() for l in lines]
    if lines:
        lines[0] = lines[0].lstrip()
    return lines


def declaration_run(lines, first_line):
    """The declarations a comment stands over, from first_line up to a blank line, the
    next comment on a line of its own, or the end of the enclosing scope: (the line
    after the run, how many declarations, whether a comment lies inside them)."""
    depth, count, k, deeper_comment = 0, 0, first_line, False
    while k < len(lines) and lines[k].strip():
        text = lines[k]
        stripped = text.strip()
        if depth == 0 and stripped.startswith(("/*", "//")):
            break
        if depth > 0 and ("/*" in text or "//" in text):
            deeper_comment = True
        code = re.sub(r"/\*.*?\*/|//.*$|\"(\\.|[^\"\\])*\"|'(\\.|[^'\\])*'", "", text)
        if stripped.startswith("#"):
            if stripped.startswith("#include") and depth == 0:
                break
            count += stripped.startswith("#define")
            k += 1
            continue
        for m, ch in enumerate(code):
            if ch == "{":
                depth += 1
            elif ch == "}":
                depth -= 1
                if depth < 0:
                    break
                if depth == 0 and not code[m + 1:].strip().startswith((";", ",")) \
                        and not re.match(r"\s*\w", code[m + 1:]):
                    count += 1
            elif ch == ";" and depth == 0:
                count += 1
        if depth < 0:
            break
        k += 1
    return k, count, deeper_comment


def doc_block(indent, words, tail=""):
    """A documentation comment over the lines of the original: its words, then tail."""
    words = words or [""]
    new = [indent + "/** " + words[0]] + [indent + " * " + w for w in words[1:]]
    new[-1] += tail + " */"
    return new


def main():
    path = sys.argv[1]
    src = open(path, encoding="utf-8").read()
    comments, braces = scan(src)
    bodies = body_ranges(src, comments, braces)
    lines = src.split("\n")
    offsets = [0]
    for l in lines:
        offsets.append(offsets[-1] + len(l) + 1)

    def line_of(pos):
        lo, hi = 0, len(lines) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if offsets[mid] <= pos:
                lo = mid
            else:
                hi = mid - 1
        return lo

    # Join runs of standalone // lines, and lines that continue a trailing // comment.
    # [first line, last line, kind, after code?, start, end, column]
    blocks = []
    for start, end, kind in comments:
        if any(a < start < b for a, b in bodies):
            continue
        ln = line_of(start)
        before = src[offsets[ln]:start]
        trailing = before.strip() != ""
        if (kind == "line" and blocks and blocks[-1][2] == "line" and blocks[-1][1] == ln - 1
                and not trailing
                and (not blocks[-1][3] or start - offsets[ln] == blocks[-1][6])):
            blocks[-1][1] = ln
            blocks[-1][5] = end
            continue
        blocks.append([ln, line_of(end - 1), kind, trailing, start, end, start - offsets[ln]])

    replaced = {}  # line -> new text for lines of a converted comment
    group_open, group_close, group_end = set(), set(), set()
    file_doc_done = False

    def set_lines(first, last, text_lines):
        for k in range(first, last + 1):
            replaced[k] = text_lines[k - first] if k - first < len(text_lines) else ""
        if len(text_lines) > last - first + 1:
            replaced[last] += " " + " ".join(text_lines[last - first + 1:])

    def is_blank(k):
        return k >= len(lines) or lines[k].strip() == ""

    def group_over(run_start, doc_line):
        # Several declarations under one comment share it, as a member group.
        k, count, deeper_comment = declaration_run(lines, run_start)
        if count > 1 and not deeper_comment:
            group_open.add(doc_line)
            # The closing mark goes on the line after the run when that is blank or a
            # comment, else at the end of the run's last line (never before a '#').
            if k >= len(lines) or not lines[k].strip() or lines[k].strip().startswith(("/*", "//")):
                group_close.add(k)
            else:
                group_end.add(k - 1)

    titles = {}  # line -> title comment put before an undocumented run after a heading

    for b in blocks:
        first, last, kind, trailing, start, end, _ = b
        words = [escape(l) for l in comment_text(src, start, end, kind)]
        prefix = src[offsets[first]:start]
        suffix = src[end:offsets[last + 1] - 1] if last + 1 < len(offsets) else ""
        if trailing:
            code = prefix.strip()
            if code.startswith("#") and not code.startswith("#define"):
                continue
            if code.startswith("}") and not re.match(r"^}\s*\w+\s*;", code):
                continue
            new = [prefix + "/**< " + words[0] if words else prefix + "/**< "]
            new += [" " * len(prefix) + "    " + w for w in words[1:]]
            new[-1] += " */" + suffix
            set_lines(first, last, new)
            continue
        indent = prefix
        if not file_doc_done:
            file_doc_done = True
            set_lines(first, last, doc_block(indent, words, " @file"))
            continue
        next_line = last + 1
        detached = is_blank(next_line) or lines[next_line].strip().startswith(("/*", "//"))
        if detached:
            title = SEPARATOR.match(words[0]) if words else None
            body = words[1:] if title else words
            # A heading alone, or a one-line note, stays a plain comment; a paragraph
            # becomes part of the file's description, under its heading if it has one.
            if len(body) > 1 or (title and body):
                if title and title.group(1):
                    text = ["@par " + title.group(1)] + body
                else:
                    text = ["@details " + body[0]] + body[1:]
                set_lines(first, last, doc_block(indent, text, " @file"))
            # A heading over a run of declarations without comments of their own, after
            # the blank line, documents them too.
            j = last + 2
            if (title and title.group(1) and is_blank(last + 1) and j < len(lines)
                    and not lines[j].strip().startswith(("/*", "//", "#if", "#endif", "#else"))
                    and "/*" not in lines[j] and "//" not in lines[j]):
                titles[j - 1] = "/** " + title.group(1).rstrip(".") + ". */"
                group_over(j, j - 1)
            continue
        set_lines(first, last, doc_block(indent, words))
        group_over(next_line, first)

    result = []
    if len(lines) in group_close:
        lines.append("")
    for k, l in enumerate(lines):
        text = replaced.get(k, l)
        if k in titles:
            text = titles[k] + text
        if k in group_open:
            body = text.lstrip()
            text = text[:len(text) - len(body)] + "/**@{*/ " + body
        if k in group_close:
            text = "/**@}*/ " + text
        if k in group_end:
            text += " /**@}*/"
        result.append(text)
    sys.stdout.write("\n".join(result))


if __name__ == "__main__":
    main()
