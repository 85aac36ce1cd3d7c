# The loader's subsystems. Each folder is one static library on the host (dida_NAME) whose
# BUILDS_ON names the subsystems it may use; the same list orders the folders in layers
# (scripts/check-layers, DESIGN.md). All sources, with the TARGET_SOURCES that touch the real
# processor or supply compiler runtime symbols, are compiled once more for the firmware image
# into one library (cmake/efi_image.cmake). A cycle among the BUILDS_ON lines stops the
# configure: static libraries that need each other only link by luck of their order.
set_property(GLOBAL PROPERTY LOADER_SUBSYSTEMS "")
set_property(GLOBAL PROPERTY LOADER_TARGET_SOURCES "")

# The UEFI definitions: headers only, beneath everything.
add_library(dida_efi INTERFACE)
target_include_directories(dida_efi INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_definitions(dida_efi INTERFACE DIDA_HOST=1)

# loader_subsystem(NAME BUILDS_ON SUBSYSTEMS... SOURCES FILES... [TARGET_SOURCES FILES...])
function(loader_subsystem name)
  cmake_parse_arguments(PARSE_ARGV 1 SUB "" "" "BUILDS_ON;SOURCES;TARGET_SOURCES")
  list(TRANSFORM SUB_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
  list(TRANSFORM SUB_TARGET_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
  # The loader's code, as on the target: no exceptions, no RTTI, no standard library headers.
  add_library(dida_${name} STATIC ${SUB_SOURCES})
  target_compile_options(dida_${name} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics -Werror)
  foreach(dep ${SUB_BUILDS_ON})
    target_link_libraries(dida_${name} PUBLIC dida_${dep})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY LOADER_SUBSYSTEMS ${name})
  set_property(GLOBAL PROPERTY LOADER_BUILDS_ON_${name} ${SUB_BUILDS_ON})
  set_property(GLOBAL APPEND PROPERTY LOADER_TARGET_SOURCES ${SUB_SOURCES} ${SUB_TARGET_SOURCES})
endfunction()

# Stops the configure unless the BUILDS_ON lines form a graph without cycles whose every
# name is a subsystem (or efi): subsystems are taken away once all they build on is gone.
function(loader_check_subsystem_graph)
  get_property(left GLOBAL PROPERTY LOADER_SUBSYSTEMS)
  set(all ${left})
  foreach(name ${all})
    get_property(deps GLOBAL PROPERTY LOADER_BUILDS_ON_${name})
    foreach(dep ${deps})
      if(NOT dep STREQUAL "efi" AND NOT dep IN_LIST all)
        message(FATAL_ERROR "loader subsystem ${name} builds on ${dep}, which is no subsystem")
      endif()
    endforeach()
  endforeach()
  while(left)
    set(taken)
    foreach(name ${left})
      get_property(deps GLOBAL PROPERTY LOADER_BUILDS_ON_${name})
      set(ready TRUE)
      foreach(dep ${deps})
        if(dep IN_LIST left)
          set(ready FALSE)
        endif()
      endforeach()
      if(ready)
        list(APPEND taken ${name})
      endif()
    endforeach()
    if(NOT taken)
      message(FATAL_ERROR "loader subsystems build on each other in a cycle among: ${left}")
    endif()
    list(REMOVE_ITEM left ${taken})
  endwhile()
endfunction()

loader_subsystem(arch BUILDS_ON efi
  SOURCES
    arch/cpu_features.cpp
  TARGET_SOURCES
    arch/x86/cpu_ia32.cpp)
loader_subsystem(firmware BUILDS_ON arch efi
  SOURCES
    firmware/compiler_helpers.cpp
    firmware/device_path.cpp
    firmware/device_path_file.cpp
    firmware/device_path_partition.cpp
    firmware/efi_time.cpp
    firmware/exit_failure.cpp
    firmware/file_load_file.cpp
    firmware/file_open.cpp
    firmware/file_read.cpp
    firmware/file_volume.cpp
    firmware/file_whole.cpp
    firmware/firmware_refs.cpp
    firmware/format.cpp
    firmware/memory.cpp
    firmware/memory_map_edit.cpp
    firmware/memory_map_fetch.cpp
    firmware/pe_headers.cpp
    firmware/text_convert.cpp
    firmware/text_parse.cpp
    firmware/text_string.cpp
    firmware/variables.cpp
  TARGET_SOURCES
    firmware/compiler_helpers_target.cpp)
loader_subsystem(console BUILDS_ON firmware
  SOURCES
    console/console_print.cpp)
loader_subsystem(crypto BUILDS_ON arch efi
  SOURCES
    crypto/aes.cpp
    crypto/aes_ni.cpp
    crypto/crc32.cpp
    crypto/crc32_instructions.cpp
    crypto/hmac_sha256.cpp
    crypto/key_unwrap.cpp
    crypto/md5.cpp
    crypto/pbkdf2.cpp
    crypto/sha256.cpp
    crypto/sha256_ni.cpp
    crypto/xts.cpp)
loader_subsystem(decompress BUILDS_ON arch efi
  SOURCES
    decompress/adler32.cpp
    decompress/adler32_avx2.cpp
    decompress/adler32_ssse3.cpp
    decompress/lzss.cpp
    decompress/lzvn.cpp)
loader_subsystem(plist BUILDS_ON efi firmware
  SOURCES
    plist/options.cpp
    plist/plist_base64.cpp
    plist/plist_intern.cpp
    plist/plist_lookup.cpp
    plist/plist_parse.cpp
    plist/plist_pool.cpp
    plist/plist_writer.cpp)
loader_subsystem(state BUILDS_ON arch efi firmware plist
  SOURCES
    state/boot_file_settings.cpp
    state/boot_mode.cpp
    state/boot_observer.cpp
    state/kernel_command_line.cpp
    state/kernel_slide.cpp)
loader_subsystem(devicetree BUILDS_ON efi firmware
  SOURCES
    devicetree/chosen_memory_map.cpp
    devicetree/device_tree.cpp
    devicetree/device_tree_flatten.cpp
    devicetree/device_tree_storage.cpp
    devicetree/flat_tree_addresses.cpp)
loader_subsystem(machine BUILDS_ON arch devicetree efi firmware
  SOURCES
    machine/acpi_facts.cpp
    machine/acpi_global_area.cpp
    machine/acpi_lookup.cpp
    machine/platform_facts.cpp
    machine/platform_firmware_description.cpp
    machine/platform_node.cpp
    machine/platform_rom_mlb.cpp
    machine/smbios_board_id.cpp
    machine/smbios_entry_point.cpp
    machine/smbios_scan.cpp
    machine/smbios_walk.cpp)
loader_subsystem(display BUILDS_ON decompress efi firmware plist state
  SOURCES
    display/boot_animation.cpp
    display/builtin_pictures.cpp
    display/console_mode.cpp
    display/display_state.cpp
    display/draw.cpp
    display/graphics_configuration.cpp
    display/graphics_init.cpp
    display/hibernation_display.cpp
    display/hibernation_preview.cpp
    display/hibernation_progress.cpp
    display/image_file.cpp
    display/logo.cpp
    display/picture_convert.cpp
    display/video_info.cpp)
loader_subsystem(measure BUILDS_ON arch console efi firmware
  SOURCES
    measure/measure.cpp
    measure/measure_open_file.cpp)
loader_subsystem(netboot BUILDS_ON devicetree efi firmware
  SOURCES
    netboot/network_boot_info.cpp
    netboot/network_root_matching.cpp)
loader_subsystem(debugger BUILDS_ON arch console efi firmware
  SOURCES
    debugger/debugger_breakpoints.cpp
    debugger/debugger_manipulate.cpp
    debugger/debugger_memory.cpp
    debugger/debugger_module.cpp
    debugger/debugger_pci.cpp
    debugger/debugger_start.cpp
    debugger/debugger_state.cpp
    debugger/debugger_trap.cpp
    debugger/kd_link.cpp
    debugger/kd_packet.cpp
    debugger/transport_pci.cpp
    debugger/firewire/firewire_packets.cpp
    debugger/firewire/firewire_transport.cpp
    debugger/firewire/ohci_controller.cpp
    debugger/usb/ehci_controller.cpp
    debugger/usb/usb_debug_device.cpp
    debugger/usb/usb_messages.cpp
    debugger/usb/usb_transactions.cpp
    debugger/usb/usb_transport.cpp
    debugger/x86/trap_context.cpp
    debugger/x86/trap_vectors.cpp
  TARGET_SOURCES
    debugger/x86/hardware_access_target.cpp
    debugger/x86/processor_registers_target.cpp
    debugger/x86/trap_entry_target.cpp)
loader_subsystem(loader BUILDS_ON measure console crypto decompress devicetree efi firmware machine plist
    state
  SOURCES
    loader/boot_files.cpp
    loader/extensions_info.cpp
    loader/extensions_place.cpp
    loader/extensions_resolve.cpp
    loader/extensions_scan.cpp
    loader/kernel_cache.cpp
    loader/kernel_cache_container.cpp
    loader/kernel_cache_fresh.cpp
    loader/kernel_cache_identity.cpp
    loader/kernel_slide_fit.cpp
    loader/macho_commands.cpp
    loader/macho_in_place.cpp
    loader/macho_load.cpp
    loader/macho_lookup.cpp
    loader/macho_segment.cpp
    loader/macho_slice.cpp
    loader/macho_symbols.cpp
    loader/runtime_map.cpp
    loader/runtime_thunk_idle_pml4.cpp
    loader/runtime_thunk_prepare.cpp
    loader/runtime_thunk_tables.cpp)
loader_subsystem(unlock BUILDS_ON measure console crypto devicetree display efi firmware plist state
  SOURCES
    unlock/console_line.cpp
    unlock/crypto_user.cpp
    unlock/key_records.cpp
    unlock/key_store.cpp
    unlock/login_dialogue.cpp
    unlock/unlock_kek.cpp
    unlock/unlock_root.cpp
    unlock/unlock_state.cpp
    unlock/volume_header.cpp
    unlock/volume_keys.cpp
    unlock/wipe_key_load.cpp
    unlock/wipe_key_parse.cpp)
loader_subsystem(panic BUILDS_ON arch console crypto display efi firmware state
  SOURCES
    panic/panic_log.cpp
    panic/panic_loop.cpp
    panic/panic_report.cpp
    panic/panic_wait.cpp)
loader_subsystem(handoff BUILDS_ON measure arch crypto devicetree display efi firmware loader netboot
    machine plist state unlock
  SOURCES
    handoff/boot_args_create.cpp
    handoff/boot_args_csr.cpp
    handoff/boot_args_finalize.cpp
    handoff/boot_args_memory_map.cpp
    handoff/boot_args_providers.cpp
    handoff/boot_args_runtime.cpp
    handoff/chosen_ram_disk.cpp
    handoff/chosen_root_volume.cpp
    handoff/chosen_volume_name.cpp
    handoff/display_handoff.cpp)
loader_subsystem(hibernate BUILDS_ON measure arch crypto debugger devicetree display efi firmware loader
    machine state unlock
  SOURCES
    hibernate/check_hibernation.cpp
    hibernate/image_layout.cpp
    hibernate/image_reader.cpp
    hibernate/resume_image.cpp)
loader_subsystem(boot BUILDS_ON measure arch console crypto debugger devicetree display efi firmware handoff
    hibernate loader panic machine plist state unlock
  SOURCES
    boot/boot_folder.cpp
    boot/boot_options.cpp
    boot/boot_options_paths.cpp
    boot/boot_options_variables.cpp
    boot/boot_volume.cpp
    boot/boot_volume_detect.cpp
    boot/chain_load.cpp
    boot/config_file.cpp
    boot/firmware_recovery.cpp
    boot/hot_keys.cpp
    boot/main_sequence.cpp
    boot/recovery_loader.cpp
    boot/recovery_search.cpp)

loader_check_subsystem_graph()
get_property(LOADER_TARGET_SOURCES GLOBAL PROPERTY LOADER_TARGET_SOURCES)
get_property(LOADER_SUBSYSTEMS GLOBAL PROPERTY LOADER_SUBSYSTEMS)
set(LOADER_HOST_LIBRARIES ${LOADER_SUBSYSTEMS})
list(TRANSFORM LOADER_HOST_LIBRARIES PREPEND dida_)

# The whole loader for the tests, tools and fuzz targets.
add_library(loader_host INTERFACE)
target_link_libraries(loader_host INTERFACE dida_boot)
