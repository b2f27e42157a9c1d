// Build tool: compresses the page files with Brotli and writes them as a C++ table the launcher serves
// from memory. Usage: pack_page_files OUTPUT.cpp (PATH CONTENT-TYPE SOURCE)...
//
// Files with identical bytes share one stored stream, and the table is sorted by path so the launcher can
// look a path up by binary search.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// stream is an index into the streams vector, written out as STREAM_<index>; size is the
// uncompressed length the launcher checks after decoding.
struct Entry {
    std::string path;
    std::string content_type;
    std::size_t stream = 0;
    std::size_t size = 0;
};

// Fails only when the file cannot be opened or a read error occurs; an empty file succeeds with no
// bytes.
bool read_file(const std::string& source, std::string& bytes) {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool compress(const std::string& plain, std::string& stream) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    // A bound of zero from Brotli gets a fallback capacity of the input size plus 1024 bytes.
    if (size == 0) {
        size = plain.size() + 1024;
    }
    stream.resize(size);
    // size goes in as the buffer capacity and comes back as the compressed length, which trims the
    // buffer below.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(stream.data()))) {
        return false;
    }
    stream.resize(size);
    return true;
}

// Escapes only double quotes and backslashes: a"b is written as "a\"b".
std::string cpp_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
    // Needs the output path followed by whole triples. With an output and one triple argc is 5,
    // and (5 - 2) % 3 is 0. Usage errors exit with 2, other failures with 1.
    if (argc < 2 || (argc - 2) % 3 != 0) {
        std::cerr << "usage: pack_page_files OUTPUT.cpp (PATH CONTENT-TYPE SOURCE)...\n";
        return 2;
    }
    std::vector<Entry> entries;
    std::vector<std::string> streams;
    std::map<std::string, std::size_t> stream_of_plain;
    for (int i = 2; i < argc; i += 3) {
        Entry entry{argv[i], argv[i + 1]};
        std::string plain;
        if (!read_file(argv[i + 2], plain)) {
            std::cerr << "pack_page_files: cannot read " << argv[i + 2] << "\n";
            return 1;
        }
        entry.size = plain.size();
        // Keyed by the whole uncompressed content, so identical files compress once and share the
        // first one's stream index.
        auto found = stream_of_plain.find(plain);
        if (found != stream_of_plain.end()) {
            entry.stream = found->second;
        } else {
            std::string stream;
            if (!compress(plain, stream)) {
                std::cerr << "pack_page_files: cannot compress " << argv[i + 2] << "\n";
                return 1;
            }
            entry.stream = streams.size();
            streams.push_back(std::move(stream));
            // plain is moved only after compress and the lookup have both read it.
            stream_of_plain.emplace(std::move(plain), entry.stream);
        }
        entries.push_back(std::move(entry));
    }
    // Sorting comes after stream indexes are assigned; they index streams, not entries, so they
    // stay valid.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    // Sorting places equal paths side by side, so comparing neighbours finds every duplicate.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].path == entries[i - 1].path) {
            std::cerr << "pack_page_files: " << entries[i].path << " is listed twice\n";
            return 1;
        }
    }

    std::ostringstream out;
    out << "// Written by pack_page_files from the page folder at build time.\n"
        << "#include \"config/page_files.hpp\"\n\n"
        << "namespace ulvenard::config {\nnamespace {\n\n";
    for (std::size_t s = 0; s < streams.size(); ++s) {
        out << "const unsigned char STREAM_" << s << "[] = {";
        for (std::size_t b = 0; b < streams[s].size(); ++b) {
            // Starts a new line every 24 bytes, so no generated line grows without bound.
            if (b % 24 == 0) {
                out << "\n   ";
            }
            out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(streams[s][b])) << ',';
        }
        out << "\n};\n";
    }
    // The array is declared with PAGE_FILE_COUNT entries, so passing more triples than that makes
    // the generated file fail to compile.
    out << "\n} // namespace\n\nconst std::array<PageFile, PAGE_FILE_COUNT> PAGE_FILES = {{\n";
    for (const Entry& entry : entries) {
        out << "    {" << cpp_text(entry.path) << ", " << cpp_text(entry.content_type) << ", STREAM_"
            << entry.stream << ", sizeof STREAM_" << entry.stream << ", " << entry.size << "},\n";
    }
    out << "}};\n\n} // namespace ulvenard::config\n";

    std::string text = out.str();
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    // Checked after close, so a failure while flushing the buffered text is reported too.
    if (!file) {
        std::cerr << "pack_page_files: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
