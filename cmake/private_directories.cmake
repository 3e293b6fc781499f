# Makes the per-user directories the test suite runs with: ROOT and, under it, home, runtime,
# state and data, each mode 0700 whatever the umask, as the library requires of them. A ROOT
# that another account made first cannot be changed, and the setup fails.
#   cmake -DROOT=... -P private_directories.cmake
if(NOT ROOT)
  message(FATAL_ERROR "private_directories.cmake needs -DROOT=...")
endif()
foreach(directory "" /home /runtime /state /data)
  file(MAKE_DIRECTORY ${ROOT}${directory})
  file(CHMOD ${ROOT}${directory} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
message(STATUS "the suite's HOME and XDG directories: ${ROOT}")
