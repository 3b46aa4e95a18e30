// orq's results: "key: value" lines for people or JSON objects for --json (one line
// each, the whole result last), and its notes and failure lines.
#pragma once

#include <json/json.h>

#include <cstdio>
#include <string>

namespace orqhost {

// Results: "key: value" lines for people, one JSON object for --json.
class COutput {
public:
    explicit COutput(bool json) : json_(json) {}
    bool Json() const { return json_; }
    void Field(const std::string& key, const Json::Value& value) {
        root_[key] = value;
        if (!json_) Line(key + ": " + Text(value));
    }
    Json::Value& Root() { return root_; }
    void Line(const std::string& text) {
        if (json_) return;
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    // Notes for people (what is happening, what to do); standard error, also with --json.
    static void Note(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }
    // Under --json, the results so far as one line now, for what a script needs before
    // the command ends; the last line (Finish or Failed) holds them all again.
    void Emit() {
        if (json_) Print(root_);
    }
    void Finish() {
        if (json_) Print(root_);
    }
    // A failure: one line on standard error, or under --json the results so far with
    // an "error" member, on standard output like every result.
    void Failed(const std::string& message, int exitCode) {
        if (!json_) {
            std::fprintf(stderr, "orq: %s\n", message.c_str());
            return;
        }
        Json::Value error(Json::objectValue);
        error["message"] = message;
        error["exitCode"] = exitCode;
        root_["error"] = error;
        Print(root_);
    }
    static std::string Text(const Json::Value& v) {
        if (v.isString()) return v.asString();
        if (v.isBool()) return v.asBool() ? "true" : "false";
        if (v.type() == Json::realValue) {
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", v.asDouble());
            return text;
        }
        if (v.isIntegral()) return std::to_string(v.asLargestInt());
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        return Json::writeString(writer, v);
    }

private:
    static void Print(const Json::Value& v) {
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        writer["precision"] = 12;  // prices as 9.9, not as their nearest double
        std::printf("%s\n", Json::writeString(writer, v).c_str());
        std::fflush(stdout);
    }

    bool json_;
    Json::Value root_{Json::objectValue};
};

}  // namespace orqhost
