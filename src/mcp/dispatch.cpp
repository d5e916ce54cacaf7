/*
 * Turns one parsed JSON-RPC message into at most one reply. handle() answers the handshake, the
 * tool listing and ping itself, and passes tools/call to call_tool(), which looks the name up in
 * TOOL_OPS and runs that Server member. An exception from a tool becomes an ordinary result marked
 * isError, while an unknown method becomes a JSON-RPC error object. No handshake state is kept, so
 * a tool call is accepted without an earlier initialize.
 */
#include "mcp/dispatch.h"

#include <exception>
#include <filesystem>
#include <new>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "core/library/store.h"
#include "frame/brand.h"
#include "mcp/arguments.h"
#include "mcp/tool_table.h"

namespace qvlf {
namespace {

constexpr int METHOD_NOT_FOUND = -32601;

Json text_content(const std::string& text, bool is_error = false) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text;
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  if (is_error) result["isError"] = true;
  return result;
}

// The error kinds an agent sees, named after our typed errors.
std::string kind_of(const std::exception& e) {
  if (dynamic_cast<const InvalidArgumentError*>(&e)) return "InvalidArgumentError";
  if (dynamic_cast<const NotFoundError*>(&e)) return "NotFoundError";
  if (dynamic_cast<const StoreError*>(&e)) return "StoreError";
  if (dynamic_cast<const FormatError*>(&e)) return "FormatError";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "FileSystemError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "Error";
}

using ToolOp = std::string (Server::*)(const Json&);
struct ToolEntry {
  std::string_view name;
  ToolOp op;
};
// Links the names agents send to the members that do the work; a tool missing here is answered
// with "Unknown tool", even if it is advertised by tools/list.
constexpr ToolEntry TOOL_OPS[] = {{"meetings_list", &Server::list_meetings},
                                  {"meetings_get", &Server::get_meeting},
                                  {"meetings_search", &Server::search},
                                  {"meetings_actions", &Server::actions},
                                  {"meetings_status", &Server::status}};

}  // namespace

// Null and missing ids are treated alike, as a message that expects no answer. The id is echoed
// with whatever JSON type it came in.
std::optional<Json> _result(const Json* id, Json result) {
  if (!id || id->is_null()) return std::nullopt;
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = *id;
  response["result"] = std::move(result);
  return response;
}

Server::Server(Meetings& meetings_, std::string app_name) : meetings(meetings_), _app_name(std::move(app_name)) {}

std::optional<Json> Server::handle(const Json& message) {
  try {
    if (!message.is_object()) return std::nullopt;
    const Json* method_value = mcp::member(message, "method");
    // A method of the wrong type gets silence, whereas a missing or null one goes on to the error
    // reply at the end, provided there is an id.
    if (method_value && !method_value->is_null() && !method_value->is_string()) return std::nullopt;
    const bool has_method = method_value && method_value->is_string();
    const std::string method = has_method ? method_value->get<std::string>() : std::string();
    const Json* id = mcp::member(message, "id");

    if (has_method && method == "initialize") {
      Json info = Json::object();
      info["name"] = SERVER_NAME;
      info["version"] = VERSION;
      Json capabilities = Json::object();
      capabilities["tools"] = Json::object();
      Json result = Json::object();
      // The version is fixed; the one the client asked for is not looked at.
      result["protocolVersion"] = PROTOCOL_VERSION;
      result["capabilities"] = std::move(capabilities);
      result["serverInfo"] = std::move(info);
      return _result(id, std::move(result));
    }
    if (has_method && method == "tools/list") {
      Json result = Json::object();
      result["tools"] = TOOLS();
      return _result(id, std::move(result));
    }
    if (has_method && method == "tools/call") {
      const Json* params = mcp::member(message, "params");
      const Json empty = Json::object();
      // Params that count as unset, such as null or [], become an empty object, so the call ends
      // as an unknown tool with an empty name.
      if (!_truthy(params)) params = &empty;
      if (!params->is_object()) return std::nullopt;  // not a call we can read; skipped like a bad line
      const Json* name = mcp::member(*params, "name");
      const std::string tool_name = !name || name->is_null() ? std::string()
                                    : name->is_string()      ? name->get<std::string>()
                                                             : dumps(*name);
      const Json* arguments = mcp::member(*params, "arguments");
      // The tool runs before the id is examined, so a call without an id does its work and its
      // result is dropped.
      return _result(id, call_tool(tool_name, _truthy(arguments) ? *arguments : empty));
    }
    if (has_method && method == "ping") return _result(id, Json::object());
    // Notifications stay unanswered even when they carry an id.
    if (has_method && method.starts_with("notifications/")) return std::nullopt;
    if (!id || id->is_null()) return std::nullopt;

    Json error = Json::object();
    error["code"] = METHOD_NOT_FOUND;
    error["message"] = has_method ? "Method not found: " + method : std::string("Method not found: no method given");
    Json response = Json::object();
    response["jsonrpc"] = "2.0";
    response["id"] = *id;
    response["error"] = std::move(error);
    return response;
  } catch (...) {
    return std::nullopt;  // only allocation can fail here; the loop carries on with the next line
  }
}

Json Server::call_tool(const std::string& name, const Json& arguments) {
  for (const ToolEntry& entry : TOOL_OPS) {
    if (entry.name != name) continue;
    try {
      // Thrown inside the try so that a list or text in place of the map is reported like a tool's
      // own argument error. The name is matched first, so an unknown tool is reported as such
      // whatever its arguments are.
      if (!arguments.is_object()) throw InvalidArgumentError("arguments must be an object, not " + mcp::shown(arguments) + ".");
      return text_content((this->*entry.op)(arguments));
    } catch (const std::exception& e) {
      return text_content(kind_of(e) + ": " + e.what(), true);
    } catch (...) {
      return text_content("Error: the tool failed.", true);
    }
  }
  return text_content("Unknown tool: " + name, true);
}

}  // namespace qvlf
