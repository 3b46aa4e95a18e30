// The steps several commands of orq share (see Steps.h).
#include "Steps.h"

#include <json/json.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "Call.h"
#include "Failure.h"
#include "Held.h"
#include "HostPlatform.h"
#include "QrImage.h"

namespace orqhost {

void ShowQr(const Invocation& inv, COutput& out, const std::string& text, const std::string& caption) {
    out.Field("qrCode", text);
    QrMatrix qr;
    if (!EncodeQr(text, qr)) Fail("the QR code text cannot be drawn");
    // With --json the picture goes to a terminal on standard error, never into the JSON.
    const std::string blocks = RenderBlocks(qr);
    if (!out.Json()) {
        std::printf("%s%s\n", blocks.c_str(), caption.c_str());
        std::fflush(stdout);
    } else if (IsTerminal(stderr)) {
        std::fprintf(stderr, "%s%s\n", blocks.c_str(), caption.c_str());
    }
    if (inv.Has("--qr-png")) {
        std::string error;
        if (!WritePng(qr, inv.Value("--qr-png"), error)) Fail(error);
        out.Field("qrPng", inv.Value("--qr-png"));
    }
}

void ShowTokens(const Invocation& inv, COutput& out, ORQM::ILoginBusiness& login) {
    if (!inv.Flag("--show-tokens")) return;
    out.Field("accessToken", login.GetAccessToken());
    out.Field("refreshToken", login.GetRefreshToken());
}

std::string ReadCodeAtPrompt() {
    if (IsTerminal(stdin)) std::fprintf(stderr, "SMS code: ");
    std::string line;
    if (!std::getline(std::cin, line)) Fail("no SMS code given");
    const size_t first = line.find_first_not_of(" \t\r\n");
    const size_t last = line.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) Fail("no SMS code given");
    return line.substr(first, last - first + 1);
}

void ShowPage(ISearchAgent& search, const Invocation& inv, COutput& out, const char* listName,
              const std::vector<Column>& columns) {
    if (inv.Has("--page-size")) search.SetPageSize(inv.Number("--page-size", 20));
    if (inv.Has("--page")) search.SetPage(inv.Number("--page", 1) - 1);
    Held<IDataAgent> page;
    {
        CCall call(std::string("reading the ") + listName);
        page.reset(search.NextPage());
        if (!page) call.Failed(std::string("the ") + listName + " could not be read");
    }
    const int count = page->GetCount("result/records");
    out.Field("page", search.GetPage());
    out.Field("total", page->GetInt("result/total"));
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < count; ++i) {
        const std::string base = "result/records/[" + std::to_string(i) + "]/";
        Json::Value row(Json::objectValue);
        std::string line = " ";
        for (const Column& c : columns) {
            const std::string path = base + c.path;
            Json::Value v = c.kind == Column::kMoney ? Json::Value(page->GetDouble(path.c_str()))
                                                     : Json::Value(Str(page.get(), path));
            row[c.path] = v;
            line += " " + COutput::Text(v);
        }
        list.append(row);
        out.Line(line);
    }
    out.Root()[listName] = list;
}

std::pair<std::string, std::string> SplitPair(const std::string& word) {
    const size_t eq = word.find('=');  // the parser checked the shape
    return {word.substr(0, eq), word.substr(eq + 1)};
}

}  // namespace orqhost
