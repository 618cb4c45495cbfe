# qv_use_vtoken(<target>): runs <target> against the virtual token.
#
# libvusb.so goes on the link line ahead of every library (as a link option, which precedes the objects and
# libraries) with --no-as-needed, so it is the first DT_NEEDED entry and its usb_* functions and usb_busses win
# over libusb-0.1's for the executable and for every shared object it loads. The product binary stays the same.
# Also links the fixture library (vtoken_fixture.h).
#
# Everything here is resolved when the build is generated, so the function works before tests/vtoken/ has been
# configured. cmake/QvTest.cmake includes this file, and qv_add_test(... VTOKEN) calls the function; the older
# forms work as well: include(${CMAKE_SOURCE_DIR}/tests/vtoken/qv_use_vtoken.cmake) then qv_use_vtoken(<target>),
# or a deferred call, cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qv_use_vtoken <target>).
include_guard(GLOBAL)

function(qv_use_vtoken target)
    add_dependencies(${target} vusb)
    target_link_options(${target} BEFORE PRIVATE -Wl,--push-state,--no-as-needed $<TARGET_FILE:vusb> -Wl,--pop-state)
    set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH ${CMAKE_BINARY_DIR}/tests/vtoken/vusb)
    target_link_libraries(${target} PRIVATE vtoken_fixture)
endfunction()
