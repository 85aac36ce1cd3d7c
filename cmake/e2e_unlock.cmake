# The encrypted volumes the unlock scenarios open, each in build/e2e/volume-NAME/ (apart
# from the scenarios' own work folders): its header, its wipe-key file and, so that a
# scenario can check the key store the kernel receives, the KEK on its own. Passphrases are
# scenario data, without an end of line, so that their CRC-32 is that of the passphrase in
# the key store.
if(TARGET mkwipekey)
  set(E2E_UNLOCK_DATA ${CMAKE_SOURCE_DIR}/e2e/scenarios/data)
  function(e2e_encrypted_volume name)
    set(dir ${CMAKE_BINARY_DIR}/e2e/volume-${name})
    set(files ${dir}/header.bin ${dir}/EncryptedRoot.plist.wipekey ${dir}/kek.bin)
    add_custom_command(OUTPUT ${files}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND $<TARGET_FILE:mkwipekey> --header ${dir}/header.bin --wipekey ${dir}/EncryptedRoot.plist.wipekey
              --kek-out ${dir}/kek.bin ${ARGN}
      DEPENDS mkwipekey ${E2E_UNLOCK_DATA}/unlock-alice.password ${E2E_UNLOCK_DATA}/unlock-recovery.key
      COMMENT "e2e: the encrypted volume in ${dir}" VERBATIM)
    add_custom_target(e2e_volume_${name} ALL DEPENDS ${files})
  endfunction()
  # Alice's password and a recovery key (unlock-login, unlock-recovery).
  e2e_encrypted_volume(password --user-file Alice:${E2E_UNLOCK_DATA}/unlock-alice.password
                       --recovery-key-file ${E2E_UNLOCK_DATA}/unlock-recovery.key)
  # Alice's password, and the volume key a hibernation image's key is made with
  # (hibernate-resume-login).
  e2e_encrypted_volume(hibernated --user-file Alice:${E2E_UNLOCK_DATA}/unlock-alice.password
                       --volume-key 0F1E2D3C4B5A69788796A5B4C3D2E1F0
                       --volume-ident 6A3B2C1D-4E5F-4A6B-8C7D-9E0F1A2B3C4D)
  # A user whose KEK needs no passphrase besides Alice (unlock-external).
  e2e_encrypted_volume(external --external-key
                       --user-file Alice:${E2E_UNLOCK_DATA}/unlock-alice.password)
endif()
