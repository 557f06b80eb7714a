# Run by CPack after the packages are made: SHA256SUMS beside them, in the
# form `sha256sum -c` reads.
set(sums "")
set(files ${CPACK_PACKAGE_FILES})
list(SORT files)
foreach(file ${files})
  file(SHA256 ${file} hash)
  get_filename_component(name ${file} NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
