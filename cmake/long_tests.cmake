# Read by ctest after the test programs' own lists (the test folder's
# TEST_INCLUDE_FILES): the tests that take long even on a quiet machine and
# cannot be made shorter without losing what they check. Each gets a time limit
# of its own, at least five times its quiet time, so that a machine busy with
# other builds does not fail it; every other test keeps its program's limit.
#
# One entry per test: its program, its name, its time limit in seconds.
set(varnok_long_tests
    # Loads 800 rows, enough word keys to sort in runs, and word by word as
    # the reference: 60 s alone, 105 s among the whole suite's eight jobs.
    "test_cursor|TextIndexLoadTest.ALoadGathersTheWordsKeyByKeyGives|600"
    # Each cut forks a committing program and opens, checks and verifies
    # every table after it: 8-12 s alone per shape, up to 36 s among the
    # suite's jobs on a busy machine.
    "test_hardening|Shapes/CommitKillTest.ACommitStoppedAtAnyWriteLeavesEveryTableWholeBeforeOrAfter/0|300"
    "test_hardening|Shapes/CommitKillTest.ACommitStoppedAtAnyWriteLeavesEveryTableWholeBeforeOrAfter/1|300"
    "test_hardening|Shapes/CommitKillTest.ACommitStoppedAtAnyWriteLeavesEveryTableWholeBeforeOrAfter/2|300"
    "test_hardening|Shapes/CommitKillTest.ACommitStoppedAtAnyWriteLeavesEveryTableWholeBeforeOrAfter/3|300"
)

foreach(entry IN LISTS varnok_long_tests)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 program)
  list(GET fields 1 name)
  list(GET fields 2 limit)
  # A program not built yet has no list; a name missing from a built one was
  # renamed or removed, and this entry must follow it.
  # (ctest reads this file under no policies: list(FIND), not IN_LIST.)
  if(DEFINED ${program}_TESTS)
    list(FIND ${program}_TESTS "${name}" found)
    if(found EQUAL -1)
      message(WARNING "long_tests.cmake: ${program} has no test ${name}")
    endif()
  endif()
  set_tests_properties("${name}" PROPERTIES TIMEOUT ${limit})
endforeach()
