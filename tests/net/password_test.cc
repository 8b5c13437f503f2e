// Password hashing, its text form, the generator and the challenge scramble. The
// reference values were worked out independently from the algorithm; they pin the
// arithmetic (32-bit wrapping hash, 64-bit generator step) that the server shares.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "net/scramble_values.h"
#include "orvex_net.h"

namespace {

// Returns the scramble as a string after checking that the returned pointer is at the first zero
// byte. The buffer is filled with 'X' so that a missing terminator shows. The message must be
// shorter than 64 characters.
std::string scrambled(const char* message, const char* password, bool old_form) {
  char buf[64];
  memset(buf, 'X', sizeof buf);
  char* end = scramble(buf, message, password, old_form);
  EXPECT_EQ(*end, '\0');
  EXPECT_EQ(static_cast<size_t>(end - buf), strlen(buf));
  return buf;
}

TEST(PasswordHash, MatchesReferenceAndIgnoresBlanks) {
  char text[SCRAMBLED_PASSWORD_LENGTH + 1];
  make_scrambled_password(text, "secret");
  EXPECT_STREQ(text, "5e5682503f98df0c");
  // Spaces and tabs are skipped wherever they stand, so all of these hash like "secret".
  const char* same[] = {"sec ret", "\tsecret ", " s e c r e t\t"};
  for (const char* p : same) {
    make_scrambled_password(text, p);
    EXPECT_STREQ(text, "5e5682503f98df0c") << p;
  }
  uint32 hash[2];
  // With no characters to mix in, the two start values come out unchanged except for the mask.
  hash_password(hash, "");
  EXPECT_EQ(hash[0], HASH_INIT_1 & HASH_RESULT_MASK);
  EXPECT_EQ(hash[1], HASH_INIT_2 & HASH_RESULT_MASK);
  hash_password(hash, "a much longer password that wraps the words many times over");
  // The mask clears the top bit, so each word stays below 2^31 however often the arithmetic wraps.
  EXPECT_LT(hash[0], 1u << 31);
  EXPECT_LT(hash[1], 1u << 31);
}

TEST(PasswordText, FormatsSixteenDigitsAndParsesThemBack) {
  char text[SCRAMBLED_PASSWORD_LENGTH + 1];
  // The small first word checks the padding: each word takes eight digits, so 0x1a becomes
  // 0000001a. The second is the largest value a hash word can have.
  const uint32 salt[2] = {0x1a, 0x7fffffff};
  make_password_from_salt(text, salt);
  EXPECT_STREQ(text, "0000001a7fffffff");

  uint32 back[2] = {1, 1};
  get_salt_from_password(back, text);
  EXPECT_EQ(back[0], 0x1au);
  EXPECT_EQ(back[1], 0x7fffffffu);
  get_salt_from_password(back, "0000001A7FFFFFFF");
  EXPECT_EQ(back[0], 0x1au);
  EXPECT_EQ(back[1], 0x7fffffffu);

  struct Case {
    const char* text;
    uint32 first, second;
  };
  // Empty or null give zeros; a short or long text stops at its end or after 16
  // digits instead of reading or writing beyond.
  const Case cases[] = {
      {"", 0, 0},
      {nullptr, 0, 0},
      {"abc", 0xabc, 0},
      {"0123456789", 0x01234567, 0x89},
      {"00000001000000020000000300000004", 1, 2},
  };
  // The first eight digits fill the first word and the next eight the second. "0123456789" gives
  // 0x01234567 and then 0x89, since a short group is not padded on the right. Starting from 5
  // shows that zeros are really stored.
  for (const Case& c : cases) {
    uint32 got[2] = {5, 5};
    get_salt_from_password(got, c.text);
    EXPECT_EQ(got[0], c.first) << (c.text ? c.text : "null");
    EXPECT_EQ(got[1], c.second) << (c.text ? c.text : "null");
  }
}

TEST(Generator, StepsInSixtyFourBitArithmetic) {
  rnd_state st;
  randominit(&st, 123456789, 987654321);
  EXPECT_EQ(st.modulus, RND_MODULUS);
  EXPECT_EQ(st.modulus_real, static_cast<double>(RND_MODULUS));
  EXPECT_DOUBLE_EQ(ka_rnd(&st), 0.494715244950332);
  EXPECT_DOUBLE_EQ(ka_rnd(&st), 0.8881162660574367);
  EXPECT_DOUBLE_EQ(ka_rnd(&st), 0.7432376646587516);

  // Seeds at the top of the 32-bit range are reduced first and never overflow.
  randominit(&st, 0xFFFFFFF0u, 0xFFFFFFFFu);
  // The seeds are compared after three steps because an overflow in an early step would carry on
  // into the later state.
  for (int i = 0; i < 3; ++i) ka_rnd(&st);
  EXPECT_EQ(st.seed_1, 1808u);
  EXPECT_EQ(st.seed_2, 2235u);
  for (int i = 0; i < 10000; ++i) {
    const double r = ka_rnd(&st);
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

TEST(Scramble, MatchesReferenceInBothForms) {
  EXPECT_EQ(scrambled("ABCDEFGH", "secret", false), "IGAUJP]N");
  EXPECT_EQ(scrambled("ABCDEFGH", "secret", true), "CPTIKGUI");
  // Bytes above 0x7f are negative where plain char is signed. This value pins one result for them
  // whatever the platform does.
  EXPECT_EQ(scrambled("q1w2e3r4", "p\xe4ssw\xf6rd", false), "T^RVXQC^");
}

TEST(Scramble, WritesOneCharacterPerChallengeCharacter) {
  const char* challenges[] = {"ABCDEFGH", "\x01\x7f\xff abc\t", "x", "0123456789abcdef"};
  const char* passwords[] = {"a", "secret", "a very long password indeed, with blanks"};
  for (const char* challenge : challenges) {
    for (const char* password : passwords) {
      for (bool old_form : {false, true}) {
        const std::string s = scrambled(challenge, password, old_form);
        ASSERT_EQ(s.size(), strlen(challenge));
        // Taken as unsigned, so that a byte above 0x7f fails the upper bound instead of comparing
        // as a negative number.
        for (unsigned char c : s) {
          if (old_form) {
            EXPECT_GE(c, SCRAMBLE_BASE);
            EXPECT_LE(c, SCRAMBLE_BASE + SCRAMBLE_SPAN - 1);
          } else {
            EXPECT_GT(c, 0x20) << "printable and never a zero byte";
            EXPECT_LT(c, 0x7f);
          }
        }
      }
    }
  }
}

TEST(Scramble, EmptyPasswordWritesOnlyTheTerminator) {
  // The cast gives both list elements the same type, which the braced list needs. A null password
  // must behave like an empty one.
  for (const char* password : {"", static_cast<const char*>(nullptr)}) {
    char buf[16];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(scramble(buf, "ABCDEFGH", password, false), buf);
    EXPECT_EQ(buf[0], '\0');
  }
}

TEST(Scramble, BlanksInTheChallengeCountForLengthNotForTheHash) {
  uint32 with[2], without[2];
  hash_password(with, "AB CD\tEF");
  hash_password(without, "ABCDEF");
  EXPECT_EQ(with[0], without[0]);
  EXPECT_EQ(with[1], without[1]);
  // The challenge has six letters, a space and a tab, so the answer has eight characters although
  // the hash saw only six.
  EXPECT_EQ(scrambled("AB CD\tEF", "pw", false).size(), 8u);
  EXPECT_EQ(scrambled("ABCDEF", "pw", false).size(), 6u);
}

TEST(CheckScramble, AcceptsTheRightAnswerOnly) {
  const char* challenge = "K3y!c#8Z";
  uint32 salt[2];
  // The check works from the hash of the password and needs no password text. It returns 0 for a
  // match and 1 for a mismatch, so the result must not be read as a boolean "ok".
  hash_password(salt, "open sesame");
  for (bool old_form : {false, true}) {
    SCOPED_TRACE(old_form ? "old form" : "current form");
    std::string answer = scrambled(challenge, "open sesame", old_form);
    EXPECT_EQ(check_scramble(answer.c_str(), challenge, salt, old_form), 0);
    // Blanks in the password do not change its hash, so they do not change the answer.
    EXPECT_EQ(check_scramble(scrambled(challenge, "opensesame", old_form).c_str(), challenge,
                             salt, old_form), 0);
    EXPECT_EQ(check_scramble(scrambled(challenge, "open sesamE", old_form).c_str(),
                             challenge, salt, old_form), 1);
    EXPECT_EQ(check_scramble(answer.c_str(), "K3y!c#8z", salt, old_form), 1);
    EXPECT_EQ(check_scramble(answer.c_str(), challenge, salt, !old_form), 1);
    for (size_t i = 0; i < answer.size(); ++i) {
      std::string wrong = answer;
      // Writes 'A', or 'B' where an 'A' already stands, so the character differs in every round
      // and each position is shown to matter.
      wrong[i] = static_cast<char>(wrong[i] == 'A' ? 'B' : 'A');
      EXPECT_EQ(check_scramble(wrong.c_str(), challenge, salt, old_form), 1) << i;
    }
  }
}

TEST(CheckScramble, EdgeLengths) {
  uint32 salt[2];
  hash_password(salt, "pw");
  EXPECT_EQ(check_scramble("", "ABCDEFGH", salt, false), 0) << "empty answer compares nothing";
  EXPECT_EQ(check_scramble(nullptr, "ABCDEFGH", salt, false), 1);
  // Sixteen characters fill the work buffer exactly; anything longer cannot match.
  const char* challenge16 = "0123456789abcdef";
  const std::string answer16 = scrambled(challenge16, "pw", false);
  ASSERT_EQ(answer16.size(), 16u);
  EXPECT_EQ(check_scramble(answer16.c_str(), challenge16, salt, false), 0);
  const char* challenge17 = "0123456789abcdefg";
  // This answer is the correct one for its challenge, yet it is refused because its 17 characters
  // exceed the 16 that can be compared.
  const std::string answer17 = scrambled(challenge17, "pw", false);
  EXPECT_EQ(check_scramble(answer17.c_str(), challenge17, salt, false), 1);
  const std::string huge(5000, 'A');
  EXPECT_EQ(check_scramble(huge.c_str(), "ABCDEFGH", salt, false), 1);
}

}  // namespace
