# Project-wide warning set; CI turns them into errors with -DTROVA_WERROR=ON.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                    -Wcast-align -Wformat=2 -Wimplicit-fallthrough)
if(TROVA_WERROR)
  add_compile_options(-Werror)
endif()
