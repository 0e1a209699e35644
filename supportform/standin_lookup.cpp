// KIVO.Core.SupportForm.Mask lookup: the originals of the stand-ins in a text that the
// administrator pastes from support's reply, from one job's mapping or from every kept one.
// The answer stays on the device, and the lookup is logged without a value.
#include <cerrno>
#include <cstring>

#include "frame/api_table.h"
#include "frame/log.h"
#include "logs/mask/lookup.h"
#include "supportform/job_record.h"

void SupportFormMaskLookup(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  const Json::Value text = request->GetParam("text", Json::Value());
  const Json::Value job = request->GetParam("job", Json::Value());
  if (!text.isString() || text.asString().size() > kLookupTextMax) {
    response->SetError(kErrorLookupText, Json::Value());
    return;
  }
  std::string mapping;
  if (!job.isNull()) {
    JobRecord record;
    if (!job.isString() || read_job_record(job.asString(), record) != 0) {
      response->SetError(kErrorJobUnknown, Json::Value());
      return;
    }
    // A job that was not masked has no mapping: nothing it sent stands for anything.
    if (record.mask_map.empty()) {
      Json::Value data(Json::objectValue);
      data["stand_ins"] = Json::Value(Json::arrayValue);
      data["mappings"] = 0;
      response->SetSuccess(data);
      return;
    }
    mapping = record.mask_map;
  }
  const std::vector<std::string> stand_ins = stand_ins_in(text.asString());
  std::vector<StandInFound> found;
  size_t read = 0;
  if (look_up_stand_ins(stand_ins, mapping, found, read) != 0) {
    LOG_MAIN("fail to read mask mapping %s (%s)", mapping.c_str(), strerror(errno));
    response->SetError(kErrorGeneric, Json::Value());
    return;
  }
  LOG_MAIN("stand-in lookup: %zu stand-ins asked, %zu found in %zu mappings", stand_ins.size(),
           found.size(), read);
  Json::Value data(Json::objectValue);
  Json::Value& list = data["stand_ins"] = Json::Value(Json::arrayValue);
  for (const StandInFound& entry : found) {
    Json::Value item(Json::objectValue);
    item["stand_in"] = entry.stand_in;
    item["kind"] = entry.kind;
    Json::Value& originals = item["originals"] = Json::Value(Json::arrayValue);
    for (const std::string& original : entry.originals) originals.append(original);
    item["mappings"] = static_cast<Json::UInt64>(entry.mappings);
    list.append(item);
  }
  data["asked"] = static_cast<Json::UInt64>(stand_ins.size());
  data["mappings"] = static_cast<Json::UInt64>(read);
  response->SetSuccess(data);
}
