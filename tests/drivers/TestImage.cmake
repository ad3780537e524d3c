# The driver rig's command line: the product's own, with a generated test
# image embedded in place of the placeholder, so that it uploads over real
# drivers. testimage/vrt58-dsp-update and testimage/dsp-test-image.bin in
# the build folder; never installed or packaged (the release builds name
# their targets).
#
# It is the command line's main.cpp and libraries, linked with a firmware
# record of its own: an object on the link line defines the record's
# symbols, so the linker takes nothing from vrt_firmware's archive, whose
# only member defines the same ones. One compile and one link, beside the
# product's build, in the native build as in the arm64 cross build.
find_program(VRT_PYTHON3 python3 REQUIRED)

set(vrt_testimage_dir ${CMAKE_BINARY_DIR}/testimage)
set(vrt_testimage_bin ${vrt_testimage_dir}/dsp-test-image.bin)
set(vrt_testimage_cpp ${vrt_testimage_dir}/FirmwareImageData.cpp)

add_custom_command(
  OUTPUT ${vrt_testimage_bin}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vrt_testimage_dir}
  COMMAND ${VRT_PYTHON3} -B ${CMAKE_CURRENT_LIST_DIR}/make-test-image ${PROJECT_SOURCE_DIR}/firmware/dsp-1.4.bin
          ${vrt_testimage_bin}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make-test-image ${PROJECT_SOURCE_DIR}/firmware/dsp-1.4.bin
  COMMENT "Generating the driver rig's test image"
  VERBATIM)
# Only an image that says what it is embeds here (EmbedFirmware checks).
add_custom_command(
  OUTPUT ${vrt_testimage_cpp}
  COMMAND ${CMAKE_COMMAND} -DASSET=${vrt_testimage_bin} -DVERSION=${VRT_FIRMWARE_VERSION}
          -DOUTPUT=${vrt_testimage_cpp} -DTEST_IMAGE_ONLY=ON -P ${PROJECT_SOURCE_DIR}/firmware/EmbedFirmware.cmake
  DEPENDS ${vrt_testimage_bin} ${PROJECT_SOURCE_DIR}/firmware/EmbedFirmware.cmake
          ${PROJECT_SOURCE_DIR}/firmware/FirmwareChecks.cmake
  COMMENT "Embedding the driver rig's test image"
  VERBATIM)

add_executable(vrt58-dsp-update-testimage ${PROJECT_SOURCE_DIR}/cli/main.cpp ${vrt_testimage_cpp})
target_link_libraries(vrt58-dsp-update-testimage PRIVATE vrt_cli vrt_power)
set_target_properties(vrt58-dsp-update-testimage PROPERTIES
  OUTPUT_NAME vrt58-dsp-update RUNTIME_OUTPUT_DIRECTORY ${vrt_testimage_dir})
