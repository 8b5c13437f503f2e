# Sets ORVEX_NONBLOCKING_DEFINED when the library sources define the non-blocking
# calls; the programs built on them are left out until then.
set(ORVEX_NONBLOCKING_DEFINED OFF)
set(nonblocking_hits 0)
foreach(src ${ORVEX_SOURCES})
  file(STRINGS ${src} hits REGEX "^(KA_API )?int orvex_(take_result|connect_poll)\\(")
  list(LENGTH hits n)
  math(EXPR nonblocking_hits "${nonblocking_hits} + ${n}")
endforeach()
if(nonblocking_hits GREATER_EQUAL 2)
  set(ORVEX_NONBLOCKING_DEFINED ON)
endif()
