# cmake -DSRC=folder -DDST=folder -P copy_if_exists.cmake: copies SRC to DST when SRC exists.
if(EXISTS "${SRC}")
  file(COPY "${SRC}/" DESTINATION "${DST}")
endif()
