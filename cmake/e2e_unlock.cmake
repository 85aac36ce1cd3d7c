# The encrypted volume the login scenarios unlock: its header, its wipe-key file and, so
# that a scenario can check the key store the kernel receives, the KEK on its own, all in
# build/e2e/unlock/. Alice's password and the recovery key are scenario data, without an
# end of line, so that their CRC-32 is that of the passphrase in the key store.
if(TARGET mkwipekey)
  set(E2E_UNLOCK_DIR ${CMAKE_BINARY_DIR}/e2e/unlock)
  set(E2E_UNLOCK_DATA ${CMAKE_SOURCE_DIR}/e2e/scenarios/data)
  set(E2E_UNLOCK_FILES ${E2E_UNLOCK_DIR}/header.bin ${E2E_UNLOCK_DIR}/EncryptedRoot.plist.wipekey
                       ${E2E_UNLOCK_DIR}/kek.bin)
  add_custom_command(OUTPUT ${E2E_UNLOCK_FILES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${E2E_UNLOCK_DIR}
    COMMAND $<TARGET_FILE:mkwipekey> --header ${E2E_UNLOCK_DIR}/header.bin
            --wipekey ${E2E_UNLOCK_DIR}/EncryptedRoot.plist.wipekey --kek-out ${E2E_UNLOCK_DIR}/kek.bin
            --user-file Alice:${E2E_UNLOCK_DATA}/unlock-alice.password
            --recovery-key-file ${E2E_UNLOCK_DATA}/unlock-recovery.key
    DEPENDS mkwipekey ${E2E_UNLOCK_DATA}/unlock-alice.password ${E2E_UNLOCK_DATA}/unlock-recovery.key
    COMMENT "e2e: the encrypted volume in ${E2E_UNLOCK_DIR}" VERBATIM)
  add_custom_target(e2e_unlock_volume ALL DEPENDS ${E2E_UNLOCK_FILES})
endif()
