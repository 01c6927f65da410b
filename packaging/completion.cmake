# Writes one shell's completion script for kdat with the kdat just built
# (`kdat completion SHELL`), so that the script is made from kdat's own
# command table.  Run by packaging.cmake's build step:
#   cmake -DKDAT=path/to/kdat -DSHELL_NAME=bash -DOUT=file -P completion.cmake
execute_process(COMMAND ${KDAT} completion ${SHELL_NAME} OUTPUT_FILE ${OUT}.part RESULT_VARIABLE failed)
if(failed)
  file(REMOVE ${OUT}.part)
  message(FATAL_ERROR "kdat completion ${SHELL_NAME} failed: ${failed}")
endif()
file(RENAME ${OUT}.part ${OUT})
