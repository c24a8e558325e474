# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE): the package's times are the
# source's, not the clock's. SOURCE_DATE_EPOCH, when not set already, becomes the time that
# packaging/source-date-epoch.sh gives (the last commit's), and CPack and dpkg-deb (in
# deb-rebuild.cmake) stamp every file, folder and archive member with it.
execute_process(COMMAND sh ${CPACK_RANK_SYNC_SOURCE_DIR}/packaging/source-date-epoch.sh
    OUTPUT_VARIABLE rankSyncEpoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rankSyncEpochStatus)
if(NOT rankSyncEpochStatus EQUAL 0 OR rankSyncEpoch STREQUAL "")
    message(FATAL_ERROR "packaging/source-date-epoch.sh gave no time")
endif()
set(ENV{SOURCE_DATE_EPOCH} ${rankSyncEpoch})
message(STATUS "SOURCE_DATE_EPOCH=${rankSyncEpoch}")
