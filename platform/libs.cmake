pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
target_link_libraries(qbplatform PRIVATE PkgConfig::GMIME)
# The desktop's imaging component: libjpeg-turbo, libpng and giflib.
find_package(JPEG REQUIRED)
find_package(GIF REQUIRED)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(qbplatform PRIVATE JPEG::JPEG GIF::GIF PkgConfig::LIBPNG)
# Pocket Outlook's recurrence patterns are expanded by libical.
pkg_check_modules(LIBICAL REQUIRED IMPORTED_TARGET libical)
target_link_libraries(qbplatform PRIVATE PkgConfig::LIBICAL)
