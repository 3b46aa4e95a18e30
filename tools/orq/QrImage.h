// QR codes as pictures: blocks for the terminal and PNG files, from libqrencode.
#pragma once

#include <string>
#include <vector>

namespace orqhost {

struct QrMatrix {
    int size = 0;            // modules per side, without the quiet zone
    std::vector<bool> dark;  // row by row
    bool Dark(int x, int y) const {
        return x >= 0 && y >= 0 && x < size && y < size && dark[static_cast<size_t>(y) * size + x];
    }
};

// False when the text is empty or too long for a QR code.
bool EncodeQr(const std::string& text, QrMatrix& out);
// Two module rows per line with half-block characters, light modules drawn (so a
// dark terminal shows dark modules dark), with a quiet zone around.
std::string RenderBlocks(const QrMatrix& qr);
bool WritePng(const QrMatrix& qr, const std::string& path, std::string& error);

}  // namespace orqhost
