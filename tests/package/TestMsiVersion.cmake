# The installer's versions: every step a release can take (a later DSP
# minor or major, the real image after the placeholder) gives a higher
# three-part version, and what does not fit is refused.
#   cmake -DRELEASE_INFO=cmake/ReleaseInfo.cmake -P TestMsiVersion.cmake
include(${RELEASE_INFO})

# version, placeholder, expected installer version; each a later release
set(cases
  "0.0.1.4 ON 0.0.1040"
  "0.0.1.4 OFF 0.0.1041"
  "0.0.1.5 ON 0.0.1050"
  "0.0.1.15 OFF 0.0.1151"
  "0.0.2.0 ON 0.0.2000"
  "0.0.64.99 OFF 0.0.64991"
  "1.2.3.4 OFF 1.2.3041")
set(previous "")
foreach(case ${cases})
  separate_arguments(case)
  list(GET case 0 version)
  list(GET case 1 placeholder)
  list(GET case 2 expected)
  vrt_msi_version(${version} ${placeholder} actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${version} (placeholder ${placeholder}): ${actual}, expected ${expected}")
  endif()
  if(previous AND NOT actual VERSION_GREATER previous)
    message(FATAL_ERROR "${version} (placeholder ${placeholder}) gives ${actual}, not above ${previous}")
  endif()
  set(previous ${actual})
endforeach()

# Out of range: each must stop the configuration.
foreach(version 0.0.65.99 0.0.1.100 256.0.1.4 0.256.1.4 0.0.1)
  execute_process(COMMAND ${CMAKE_COMMAND} -DRELEASE_INFO=${RELEASE_INFO} -DVERSION=${version}
                          -P ${CMAKE_CURRENT_LIST_DIR}/TestMsiVersionOne.cmake
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(NOT failed)
    message(FATAL_ERROR "${version} was accepted")
  endif()
endforeach()
message(STATUS "installer versions: ${cases}")
