# cmake -DPRACTICE_DIR=<dir> -P write_bundle_json.cmake
# Writes <dir>/bundle.json naming each archive by the start of its SHA-256.
foreach(part dolphin pelko)
  file(SHA256 "${PRACTICE_DIR}/${part}.zip" digest)
  string(SUBSTRING "${digest}" 0 12 short)
  set(label_${part} "demo-${short}")
endforeach()
file(WRITE "${PRACTICE_DIR}/bundle.json.tmp"
  "{\n  \"dolphin\": \"${label_dolphin}\",\n  \"pelko\": \"${label_pelko}\"\n}\n")
file(RENAME "${PRACTICE_DIR}/bundle.json.tmp" "${PRACTICE_DIR}/bundle.json")
