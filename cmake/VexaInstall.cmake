# The install directory the programs expect: bin/ with both programs and the
# emulator's tool, config/ with sample files, lib/daxrt/ with the emulator's
# firmware image, and under share/vexa/ a sample systemd unit and the protocol
# schema that client authors compile.

set(VEXA_FIRMWARE_IMAGE ${PROJECT_BINARY_DIR}/usb-kr7310.zlpak)
add_custom_command(OUTPUT ${VEXA_FIRMWARE_IMAGE}
                   COMMAND daxemu make-firmware ${VEXA_FIRMWARE_IMAGE}
                   DEPENDS daxemu
                   COMMENT "Emulator firmware image")
add_custom_target(vexa_firmware_image ALL DEPENDS ${VEXA_FIRMWARE_IMAGE})

install(TARGETS vexad selvane daxemu RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/dist/config/vexa_service.config
              ${PROJECT_SOURCE_DIR}/dist/config/vexa_selvane.config
        DESTINATION config)
install(FILES ${VEXA_FIRMWARE_IMAGE} DESTINATION lib/daxrt)
install(FILES ${PROJECT_SOURCE_DIR}/protocol/vexa_message.proto DESTINATION share/vexa)
# The unit names the prefix given at install time (cmake --install --prefix).
install(CODE "
  set(VEXA_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/vexad.service.in\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/vexa/vexad.service\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/vexa/vexad.service\")
")

if(VEXA_BUILD_TESTS)
  add_test(NAME InstallLayout
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DPREFIX=${PROJECT_BINARY_DIR}/install-layout-test
                   -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckInstallLayout.cmake)
endif()
