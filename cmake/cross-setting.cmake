# A setting of a cross toolchain file: from the cache or the command line,
# else from the environment (try_compile projects read the toolchain file
# again), else FALLBACK where one is given, else a stop naming the script
# that sets it up.
macro(rowmerge_cross_setting name script)
  if(NOT ${name})
    if(DEFINED ENV{${name}})
      set(${name} "$ENV{${name}}")
    elseif(${ARGC} GREATER 2)
      set(${name} "${ARGV2}")
    else()
      message(FATAL_ERROR "${name} is not set: configure through ${script}")
    endif()
  endif()
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${name})
endmacro()
