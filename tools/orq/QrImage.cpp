// QR codes as pictures: blocks for the terminal and PNG files.
#include "QrImage.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orqhost {

namespace {

constexpr int kTerminalQuiet = 2;
constexpr int kPngQuiet = 4;
constexpr int kPngScale = 8;

}  // namespace

bool EncodeQr(const std::string& text, QrMatrix& out) {
    if (text.empty()) return false;
    QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
    if (!code) return false;
    out.size = code->width;
    out.dark.assign(static_cast<size_t>(code->width) * code->width, false);
    // libqrencode keeps the colour in the lowest bit of each module byte; the other bits describe
    // the module's role.
    for (size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return true;
}

std::string RenderBlocks(const QrMatrix& qr) {
    // Index: bit 1 = upper module light, bit 0 = lower module light.
    static const char* const kCells[4] = {" ", "\u2584", "\u2580", "\u2588"};
    std::string out;
    const int from = -kTerminalQuiet, to = qr.size + kTerminalQuiet;
    for (int y = from; y < to; y += 2) {
        for (int x = from; x < to; ++x) {
            const bool upperLight = !qr.Dark(x, y);
            // A size of 21 gives rows -2 to 22, an odd 25, so the thirteenth line has no lower row
            // and leaves that half blank.
            const bool lowerLight = y + 1 < to ? !qr.Dark(x, y + 1) : false;
            out += kCells[(upperLight ? 2 : 0) | (lowerLight ? 1 : 0)];
        }
        out += '\n';
    }
    return out;
}

bool WritePng(const QrMatrix& qr, const std::string& path, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    const int side = (qr.size + 2 * kPngQuiet) * kPngScale;
    std::vector<png_byte> row(static_cast<size_t>(side));
    bool ok = png && info;
    // libpng reports errors by longjmp; nothing with a destructor is created between
    // here and the end of the writes.
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < side; ++y) {
            // For size 21 the side is 232 pixels; pixels 0 to 31 map to modules -4 to -1, the
            // white margin.
            const int my = y / kPngScale - kPngQuiet;
            for (int x = 0; x < side; ++x) row[static_cast<size_t>(x)] = qr.Dark(x / kPngScale - kPngQuiet, my) ? 0 : 255;
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
    } else {
        ok = false;
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) error = "cannot write the PNG " + path;
    return ok;
}

}  // namespace orqhost
