# Writes what qfu prints for packaging into a file: the manual page
# (`qfu help --man`) or a completion script (`qfu completion bash|zsh`), all
# from the same table as --help. Run at build time:
#   cmake -DQFU=path/to/qfu -DARGS="help;--man" -DOUTPUT=qfu.1 -P generated_docs.cmake
execute_process(COMMAND ${QFU} ${ARGS} OUTPUT_FILE ${OUTPUT}.new RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "qfu ${ARGS} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})
