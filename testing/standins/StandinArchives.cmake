# glisso_standin_archives(<target> <out_dir>): a target that writes dolphin.zip and pelko.zip
# holding the emulator and Pelko stand-ins into <out_dir> (layout in make_archives.py), e.g. for
# a demo practice bundle. Usable from any folder once this file has been included anywhere:
#   include("${PROJECT_SOURCE_DIR}/testing/standins/StandinArchives.cmake")
set_property(GLOBAL PROPERTY GLISSO_STANDINS_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(glisso_standin_archives target out_dir)
  get_property(dir GLOBAL PROPERTY GLISSO_STANDINS_DIR)
  add_custom_command(
    OUTPUT "${out_dir}/dolphin.zip" "${out_dir}/pelko.zip"
    COMMAND /usr/bin/python3 "${dir}/make_archives.py" "${out_dir}"
    DEPENDS "${dir}/make_archives.py" "${dir}/pelko_standin.py" "${dir}/dolphin_standin.py"
    COMMENT "Packing the emulator and Pelko stand-ins into ${out_dir}"
    VERBATIM)
  add_custom_target(${target} DEPENDS "${out_dir}/dolphin.zip" "${out_dir}/pelko.zip")
endfunction()
