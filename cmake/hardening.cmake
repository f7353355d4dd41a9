# The hardening flags Debian builds its own packages with, for optimised
# builds: fortified libc calls, stack protector, stack clash protection,
# control-flow protection, a position-independent executable and full RELRO
# with immediate binding. Sanitizer and fuzzing builds leave them out:
# _FORTIFY_SOURCE and the sanitizers' interceptors get in each other's way.
# Exactly these flags and no others, so that a benchmark of the release
# build measures what the package ships. MOLTENBOX_HARDENING is declared
# with the other options in CMakeLists.txt.
include(CheckCXXCompilerFlag)

if(MOLTENBOX_HARDENING)
  # glibc ignores, and warns about, _FORTIFY_SOURCE without optimisation.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>
                      -fstack-protector-strong -fPIE)
  # Not every target has these (-fcf-protection is x86 only).
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "MOLTENBOX_HAS${flag}" var)
    check_cxx_compiler_flag(${flag} ${var})
    if(${var})
      add_compile_options(${flag})
    endif()
  endforeach()
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>
                   LINKER:-z,relro,-z,now)
endif()
