# Warnings, as errors where KIV_WERROR is on (the presets and CI turn it on;
# a packager's plain build leaves it off, so a new compiler's new warning
# does not stop it), and the usual hardening for every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic)
if(KIV_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_options(
  -Wno-unused-parameter
  -fstack-protector-strong
  -fno-omit-frame-pointer)
# g++ 12 reports std::string assignments as overlapping copies at -O2 and
# above (a known false positive of -Wrestrict in its string inlining).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-restrict)
endif()
if(NOT KIV_SANITIZE AND NOT KIV_FUZZ)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
add_link_options(-pie -Wl,-z,relro,-z,now -Wl,-z,noexecstack)

if(KIV_SANITIZE)
  add_compile_options(-fsanitize=${KIV_SANITIZE} -fno-sanitize-recover=all)
  if(KIV_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fences draw g++'s "not supported with -fsanitize=thread" note.
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=${KIV_SANITIZE})
endif()
if(KIV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
