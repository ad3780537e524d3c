# What the release files of both systems are called and say: the program's
# version (which must equal the version resource), the DSP version as the
# program shows it, and whether the build carries the placeholder image.
#
# Included by a project, it sets VRT_DSP_VERSION, VRT_PACKAGE_VERSION
# (Debian), VRT_RELEASE_SUFFIX ("-placeholder" or ""), VRT_MSI_VERSION and
# VRT_SOURCE_DATE_EPOCH; it needs VRT_FIRMWARE_VERSION and
# VRT_PLACEHOLDER_IMAGE (firmware/). Included by a script (cmake -P), it only
# defines the functions, for the Windows release files made at build time.
#
# Versions
# --------
# The program's version has four parts, a.b.c.d: the utility's own two and
# the carried DSP image's major and minor. A build with the placeholder image
# is the same version as the build with the real image, but a lesser release:
# the real one must replace it wherever the placeholder was installed.
#
# Debian: a.b.c.d~placeholder sorts before a.b.c.d, so apt upgrades the
# placeholder package to the real one of the same version.
#
# Windows installer: it compares only three parts, major.minor.build (major
# and minor at most 255, build at most 65535), and replaces an installed
# product only with a strictly higher version: one of the same version would
# install beside it (our wixl cannot allow same-version upgrades). So the
# installer's version keeps a.b and folds c, d and the image into the build
# number:
#     build = 1000 c + 10 d + r,   r = 0 with the placeholder, 1 with the image
# 0.0.1.4 is 0.0.1040 with the placeholder and 0.0.1041 with the real image.
# It grows with every four-part version and from placeholder to image, so:
# - a later version, or the real image after the placeholder, upgrades in
#   place (the older product is removed first);
# - the same build again has the same ProductCode and package code (both
#   derived, see packaging/windows/WindowsRelease.cmake): the installer
#   treats it as installed, and a reinstall (msiexec /fa) repairs it;
# - a lower version is refused with the downgrade message;
# - different contents under the same version share the ProductCode but not
#   the package code, and the installer refuses them ("another version of
#   this product is already installed"): a changed release raises d or more.

# The installer's version of `version` (four parts) with the placeholder
# image (`placeholder` ON) or the real one, into `out`.
function(vrt_msi_version version placeholder out)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "version '${version}' does not have four parts")
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(c ${CMAKE_MATCH_3})
  set(d ${CMAKE_MATCH_4})
  set(image 1)
  if(placeholder)
    set(image 0)
  endif()
  math(EXPR build "1000 * ${c} + 10 * ${d} + ${image}")
  if(major GREATER 255 OR minor GREATER 255 OR d GREATER 99 OR build GREATER 65535)
    message(FATAL_ERROR "version ${version} does not fit the installer's a.b.(1000c+10d+image) scheme")
  endif()
  set(${out} "${major}.${minor}.${build}" PARENT_SCOPE)
endfunction()

# The time every release file states (file times inside the packages, the
# installer's dates): the environment's SOURCE_DATE_EPOCH, else the time of
# the last commit of the tree, else a fixed day; into `out`.
function(vrt_source_date_epoch out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
  else()
    execute_process(COMMAND git log -1 --format=%ct
                    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(failed OR epoch STREQUAL "")
      set(epoch 1796990400)
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH '${epoch}' is not a count of seconds")
  endif()
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

file(READ ${PROJECT_SOURCE_DIR}/resources/Resources.cpp resources_text)
if(NOT resources_text MATCHES "\\.productVersion = {([0-9]+), ([0-9]+), ([0-9]+), ([0-9]+)}")
  message(FATAL_ERROR "no productVersion found in resources/Resources.cpp")
endif()
set(resource_version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
if(NOT resource_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "the project version ${PROJECT_VERSION} differs from the program's version "
                      "resource ${resource_version}; change both together")
endif()

# The DSP version as the program shows it: major.minor of the version byte.
math(EXPR dsp_major "(${VRT_FIRMWARE_VERSION} >> 4) & 7")
math(EXPR dsp_minor "${VRT_FIRMWARE_VERSION} & 15")
set(VRT_DSP_VERSION "${dsp_major}.${dsp_minor}")

# A build with the placeholder image says so in every file name.
set(VRT_PACKAGE_VERSION ${PROJECT_VERSION})
set(VRT_RELEASE_SUFFIX "")
if(VRT_PLACEHOLDER_IMAGE)
  set(VRT_PACKAGE_VERSION ${PROJECT_VERSION}~placeholder)
  set(VRT_RELEASE_SUFFIX "-placeholder")
endif()

vrt_msi_version(${PROJECT_VERSION} "${VRT_PLACEHOLDER_IMAGE}" VRT_MSI_VERSION)

# Fixed when the build is configured; scripts/release configures again with
# the commit it builds.
if(NOT DEFINED VRT_SOURCE_DATE_EPOCH)
  vrt_source_date_epoch(VRT_SOURCE_DATE_EPOCH)
endif()
