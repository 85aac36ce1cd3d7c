# The tool-behaviour tests run every host tool over bad inputs.
add_dependencies(host_tests compress dtdump machotool mkcache mkhibernate mkwipekey mkpictures)
add_dependencies(host_tests loader_efi)
