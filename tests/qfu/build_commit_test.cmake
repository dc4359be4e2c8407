# tools/qfu/build_commit.cmake, the step every build runs to name the commit
# qfu is built from: from a tree without git (a source tarball) the commit is
# empty; in a git work tree it is HEAD, with -dirty while a tracked file has
# changes; a run that finds the same text leaves the file alone (so nothing is
# recompiled), one after a commit rewrites it.
#   cmake -DSCRIPT=tools/qfu/build_commit.cmake -DWORK=<scratch folder> -P build_commit_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/tarball" "${WORK}/repo")
set(out "${WORK}/build_commit.cpp")

function(write_commit source)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source} -DVERSION=9.8.7 -DOUTPUT=${out} -P ${SCRIPT}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "build_commit.cmake failed")
  endif()
endfunction()
function(expect_commit want)
  file(READ "${out}" text)
  string(FIND "${text}" "kQfuVersion[] = \"9.8.7\";" v)
  string(FIND "${text}" "kQfuCommit[] = \"${want}\";" c)
  if(v LESS 0 OR c LESS 0)
    message(FATAL_ERROR "expected version 9.8.7 and commit '${want}', got:\n${text}")
  endif()
endfunction()
function(git)
  execute_process(COMMAND git -C "${WORK}/repo" -c user.name=t -c user.email=t@t ${ARGN}
                  OUTPUT_VARIABLE o OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
  set(git_out "${o}" PARENT_SCOPE)
endfunction()
function(mtime var)
  execute_process(COMMAND stat -c %y "${out}" OUTPUT_VARIABLE t)
  set(${var} "${t}" PARENT_SCOPE)
endfunction()

write_commit("${WORK}/tarball")
expect_commit("")

git(init -q)
file(WRITE "${WORK}/repo/a.txt" "one\n")
git(add a.txt)
git(commit -q -m one)
git(rev-parse --short=12 HEAD)
set(first "${git_out}")
write_commit("${WORK}/repo")
expect_commit("${first}")
mtime(before)
write_commit("${WORK}/repo")
mtime(after)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "the same commit rewrote the file (${before} -> ${after})")
endif()

file(WRITE "${WORK}/repo/a.txt" "two\n")
write_commit("${WORK}/repo")
expect_commit("${first}-dirty")
git(commit -q -a -m two)
git(rev-parse --short=12 HEAD)
write_commit("${WORK}/repo")
expect_commit("${git_out}")
file(REMOVE_RECURSE "${WORK}")
