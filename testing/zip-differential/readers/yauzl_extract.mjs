// Node's yauzl (the library under extract-zip) as a reader of the side-by-side unpacking of an
// archive the launcher refuses: unpacks it into a folder as extract-zip does, and exits 1 with the
// error on the first failure.
//
//   node yauzl_extract.mjs ARCHIVE INTO
//
// The entries are taken in directory order, names as yauzl decodes them (UTF-8 where flagged, else
// code page 437). Files get the default mode: extract-zip applies the upper attribute bits of any
// host, where the format gives them a meaning only on Unix hosts, so its modes prove nothing.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

// yauzl is installed with the tests' other Node tools (testing/node).
const require = createRequire(new URL("../../node/package.json", import.meta.url));
const yauzl = require("yauzl");

function unsafeName(name) {
  return name.startsWith("/") || name.includes("\0") || name.split("/").includes("..");
}

function extract(archive, into) {
  return new Promise((resolve, reject) => {
    yauzl.open(archive, { lazyEntries: true, strictFileNames: false, validateEntrySizes: true }, (err, zip) => {
      if (err) return reject(err);
      fs.mkdirSync(into, { recursive: true });
      zip.on("error", reject);
      zip.on("end", resolve);
      zip.on("entry", (entry) => {
        if (unsafeName(entry.fileName)) return reject(new Error(`unsafe name ${entry.fileName}`));
        const target = path.join(into, entry.fileName);
        if (entry.fileName.endsWith("/")) {
          fs.mkdirSync(target, { recursive: true });
          return zip.readEntry();
        }
        fs.mkdirSync(path.dirname(target), { recursive: true });
        zip.openReadStream(entry, (err, stream) => {
          if (err) return reject(err);
          const out = fs.createWriteStream(target);
          stream.on("error", reject);
          out.on("error", reject);
          out.on("finish", () => zip.readEntry());
          stream.pipe(out);
        });
      });
      zip.readEntry();
    });
  });
}

if (process.argv.length !== 4) {
  console.error("usage: node yauzl_extract.mjs ARCHIVE INTO");
  process.exit(2);
}
extract(process.argv[2], process.argv[3]).then(
  () => process.exit(0),
  (err) => {
    console.error(`yauzl: ${err.message}`);
    process.exit(1);
  },
);
