// Java's java.util.zip.ZipFile as a reader of the differential fuzzer's long run: unpacks an
// archive into a folder as a careful Java program would.
//
//   java -cp DIR JavaZipFile ARCHIVE INTO    (exits 1 with the error on the first failure)
//   java -cp DIR JavaZipFile --serve         (stays up: reader_server.h's protocol)
//
// Served, it reads one JSON object a line on its standard input, {"op": "extract", "archive":
// path, "into": path}, and answers each with one line, {"ok": bool, "output": the error's text}:
// a virtual machine started for every archive would take longer than the other readers together.
//
// The entries are taken in directory order, their names decoded as UTF-8 (the class's default).
// ZipFile gives no Unix mode: every file is made with the default one. A name that is absolute or
// climbs out of the folder, or holds a NUL, is refused, as such programs do.

import java.io.BufferedReader;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.Enumeration;
import java.util.HashMap;
import java.util.Map;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

public final class JavaZipFile {
    private static boolean unsafeName(String name) {
        if (name.startsWith("/") || name.indexOf('\0') >= 0) return true;
        for (String part : name.split("/", -1))
            if (part.equals("..")) return true;
        return false;
    }

    private static void extract(Path archive, Path into) throws Exception {
        try (ZipFile zip = new ZipFile(archive.toFile())) {
            Files.createDirectories(into);
            for (Enumeration<? extends ZipEntry> e = zip.entries(); e.hasMoreElements();) {
                ZipEntry entry = e.nextElement();
                String name = entry.getName();
                if (unsafeName(name)) throw new Exception("unsafe name " + name);
                Path target = into.resolve(name);
                if (entry.isDirectory()) {
                    Files.createDirectories(target);
                    continue;
                }
                Files.createDirectories(target.getParent());
                try (InputStream in = zip.getInputStream(entry)) {
                    Files.copy(in, target, StandardCopyOption.REPLACE_EXISTING);
                }
            }
        }
    }

    // The string members of one flat JSON object, as nlohmann's dump writes a request.
    private static Map<String, String> parseRequest(String line) {
        Map<String, String> members = new HashMap<>();
        int[] at = {line.indexOf('{') + 1};
        while (true) {
            skipBlanks(line, at);
            if (at[0] >= line.length() || line.charAt(at[0]) != '"') return members;
            String key = parseString(line, at);
            skipBlanks(line, at);
            at[0]++;  // ':'
            skipBlanks(line, at);
            if (line.charAt(at[0]) == '"') {
                members.put(key, parseString(line, at));
            } else {
                while (at[0] < line.length() && ",}".indexOf(line.charAt(at[0])) < 0) at[0]++;
            }
            skipBlanks(line, at);
            if (at[0] < line.length() && line.charAt(at[0]) == ',') at[0]++;
        }
    }

    private static void skipBlanks(String s, int[] at) {
        while (at[0] < s.length() && Character.isWhitespace(s.charAt(at[0]))) at[0]++;
    }

    private static String parseString(String s, int[] at) {
        StringBuilder out = new StringBuilder();
        at[0]++;  // opening quote
        while (at[0] < s.length()) {
            char c = s.charAt(at[0]++);
            if (c == '"') break;
            if (c != '\\') {
                out.append(c);
                continue;
            }
            char e = s.charAt(at[0]++);
            switch (e) {
                case 'b': out.append('\b'); break;
                case 'f': out.append('\f'); break;
                case 'n': out.append('\n'); break;
                case 'r': out.append('\r'); break;
                case 't': out.append('\t'); break;
                case 'u':
                    out.append((char) Integer.parseInt(s.substring(at[0], at[0] + 4), 16));
                    at[0] += 4;
                    break;
                default: out.append(e);
            }
        }
        return out.toString();
    }

    private static String quoted(String text) {
        StringBuilder out = new StringBuilder("\"");
        for (char c : text.toCharArray()) {
            if (c == '"' || c == '\\') out.append('\\').append(c);
            else if (c < 0x20) out.append(String.format("\\u%04x", (int) c));
            else out.append(c);
        }
        return out.append('"').toString();
    }

    private static String failure(Exception e) {
        return "java.util.zip.ZipFile: " + e;
    }

    private static void serve() throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null;) {
            Map<String, String> request = parseRequest(line);
            String answer = "{\"ok\": true, \"output\": \"\"}";
            try {
                extract(Path.of(request.get("archive")), Path.of(request.get("into")));
            } catch (Exception e) {  // every failure of the reader is its answer
                answer = "{\"ok\": false, \"output\": " + quoted(failure(e)) + "}";
            }
            System.out.write((answer + "\n").getBytes(StandardCharsets.UTF_8));
            System.out.flush();
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 1 && args[0].equals("--serve")) {
            serve();
            return;
        }
        if (args.length != 2) {
            System.err.println("usage: JavaZipFile ARCHIVE INTO | JavaZipFile --serve");
            System.exit(2);
        }
        try {
            extract(Path.of(args[0]), Path.of(args[1]));
        } catch (Exception e) {
            System.err.println(failure(e));
            System.exit(1);
        }
    }
}
