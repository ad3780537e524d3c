# Runs EmbedFirmware.cmake on the placeholder and on an asset one byte away
# from it: only the placeholder may be recorded as such.
#   cmake -DEMBED_SCRIPT=<EmbedFirmware.cmake> -DPLACEHOLDER=<make_placeholder.py>
#         -DWORK_DIR=<scratch folder> -P TestPlaceholderFlag.cmake
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY "${WORK_DIR}")
find_program(PYTHON3 python3 REQUIRED)
execute_process(COMMAND ${PYTHON3} ${PLACEHOLDER} ${WORK_DIR}/placeholder.bin RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "make_placeholder.py failed")
endif()

# The same bytes with the last one changed (file(WRITE) cannot write NULs).
execute_process(COMMAND ${PYTHON3} -c
  "import sys; d=bytearray(open(sys.argv[1],'rb').read()); d[-1]^=1; open(sys.argv[2],'wb').write(d)"
  ${WORK_DIR}/placeholder.bin ${WORK_DIR}/other.bin RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not write the changed copy")
endif()

foreach(asset placeholder other)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DASSET=${WORK_DIR}/${asset}.bin -DVERSION=0x14
            -DOUTPUT=${WORK_DIR}/${asset}.cpp -P ${EMBED_SCRIPT}
    RESULT_VARIABLE result ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "embedding ${asset}.bin failed:\n${output}")
  endif()
  file(READ "${WORK_DIR}/${asset}.cpp" generated_${asset})
endforeach()

if(NOT generated_placeholder MATCHES "g_firmwareIsPlaceholder = true;")
  message(FATAL_ERROR "the placeholder was not recorded as the placeholder")
endif()
if(NOT generated_other MATCHES "g_firmwareIsPlaceholder = false;")
  message(FATAL_ERROR "an image one byte away from the placeholder was recorded as the placeholder")
endif()
message(STATUS "only the placeholder's own bytes are recorded as the placeholder")
