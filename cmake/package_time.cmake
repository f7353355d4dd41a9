# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE). The package
# takes its files' times from SOURCE_DATE_EPOCH, so that two builds of one
# commit give the same bytes; when the caller has not set it, the time of
# the last commit is that date. Outside a git checkout the times stay those
# of the build.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(moltenbox_git git)
  if(moltenbox_git)
    execute_process(
      COMMAND ${moltenbox_git} -C ${CPACK_MOLTENBOX_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE moltenbox_commit_time
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET
      RESULT_VARIABLE moltenbox_git_status)
    if(moltenbox_git_status EQUAL 0 AND moltenbox_commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${moltenbox_commit_time})
    endif()
  endif()
endif()
