#pragma once
// The texts a page and a shell exchange, the same in the browser bridge and
// the desktop shell:
//
//   call    {"id":n,"cmd":"name","args":{...}}
//   answer  {"id":n,"ok":true,"value":...} | {"id":n,"ok":false,"error":"text"}
//   event   {"event":"name","payload":...}

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace talvo::platform::shell {

std::string event_text(std::string_view event, std::string_view payload_json);
// `body` is the value's JSON text when ok (empty: null), else the error text.
std::string answer_text(std::string_view id, bool ok, std::string_view body);

struct CallText {
    std::string id;         // the call id as JSON text, echoed in the answer
    std::string cmd;
    std::string args_json;  // "{}" when the call carried none
};
// A call that cannot run: with its id it is answered with `reason`, without
// one it is dropped. The id of a text that is not valid JSON as a whole is
// still taken when the outer object's "id" member reads as a number.
struct CallRefusal {
    std::optional<std::string> id;
    std::string reason;
};

std::variant<CallText, CallRefusal> read_call_text(std::string_view text);

}  // namespace talvo::platform::shell
