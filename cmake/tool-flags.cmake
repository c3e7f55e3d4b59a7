# Flags of the tool itself: small, libc only, and the same char signedness as the board.

# char is signed on the board; every build says so, so that host runs prove the same code.
add_compile_options(-fsigned-char -Wall -Wextra -Werror)

function(boardmac_tool_flags target)
    target_compile_options(${target} PRIVATE
        -fno-exceptions -fno-rtti -fno-threadsafe-statics
        -fno-asynchronous-unwind-tables -fno-unwind-tables
        -ffunction-sections -fdata-sections)
endfunction()

option(BOARDMAC_STATIC "Link the program statically: it then starts on any board" OFF)

# Links the program with the C driver and drops unused sections and libraries, so that
# libc is the only library it needs: no libstdc++, no libgcc_s.
function(boardmac_tool_link target)
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--as-needed)
    if(BOARDMAC_STATIC)
        target_link_options(${target} PRIVATE -static)
    endif()
endfunction()

option(BOARDMAC_STRIP "Strip the program when linking it" OFF)
option(BOARDMAC_LTO "Optimise the program across its files when linking it (a tenth smaller)" OFF)

# Stripped, the program also leaves out its build ID, and the compiler's notes that follow
# the link: nothing on a board reads them.
function(boardmac_tool_strip target)
    if(BOARDMAC_STRIP)
        target_link_options(${target} PRIVATE -s -Wl,--build-id=none)
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_OBJCOPY} -R .comment -R .gnu.attributes -R .mdebug.abi32
                    $<TARGET_FILE:${target}>
            VERBATIM)
    endif()
endfunction()

function(boardmac_tool_lto)
    if(BOARDMAC_LTO)
        set_target_properties(${ARGN} PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON)
    endif()
endfunction()
