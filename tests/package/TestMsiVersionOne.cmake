# One installer version, for TestMsiVersion.cmake: fails when VERSION is refused.
include(${RELEASE_INFO})
vrt_msi_version(${VERSION} OFF actual)
