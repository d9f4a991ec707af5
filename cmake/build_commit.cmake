# Run at every build (cmake -P): writes OUTPUT, a header naming the commit the sources were built
# from, and touches it only when that changes, so nothing is rebuilt for it otherwise. COMMIT, when
# given (a packager building from a tarball knows it), stands for git's answer.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT=.../mfw_commit.h [-DCOMMIT=...] -P build_commit.cmake
if(NOT COMMIT)
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE COMMIT RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(failed)
    set(COMMIT "")
  else()
    # Tracked files that differ from the commit: the build is not exactly that commit.
    execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND NOT changes STREQUAL "")
      string(APPEND COMMIT " with local changes")
    endif()
  endif()
endif()
set(text "// Written by cmake/build_commit.cmake at build time.\n#define MFW_COMMIT \"${COMMIT}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
