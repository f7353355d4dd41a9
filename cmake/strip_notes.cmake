# Run by CPack on the staged files before it makes the package: removes the
# .comment and .note sections from the program, which a stripped binary
# still carries and Debian's own packages leave out (dh_strip does the same).
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_DIRECTORY}/*/bin/*")
foreach(binary IN LISTS binaries)
  execute_process(COMMAND "${CPACK_MOLTENBOX_STRIP}" --remove-section=.comment
                          --remove-section=.note "${binary}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot strip ${binary}")
  endif()
endforeach()
if(NOT binaries)
  message(FATAL_ERROR "no program staged under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
