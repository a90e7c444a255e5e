// The outputs of the collection analysis: the questionable-value report of a
// record's items, the collection event for the cloud centre, and the URL
// sample that announces new parameter keys. No state of their own; all run
// on the collection receiver's thread. The output object (the cloud centre)
// is borrowed and may be null; its operations may be called from other
// receiver threads at the same time.
#pragma once

#include <cstdint>
#include <string>

#include "collection/collection_request.h"
#include "collection/questionable_item.h"
#include "frame/framework/objects.h"

// A record is reported once its questionable value reaches this.
constexpr int64_t kReportThreshold = 60;

// Appends {code, text} to `bound`, the item list of the record in progress;
// with no list bound (null) the item is dropped.
void AddQuestionableItem(QuestionableItemList* bound, int32_t code, const std::string& text);

// Scores `bound` (code 0 adds 100, code 2 nothing; an item is listed when it
// changes the value). True, with `report` set to the five-line report text,
// when the value reaches 60; otherwise false and `report` is untouched.
bool BuildQuestionableReport(const QuestionableItemList* bound, std::string* report);

// The collection event as one FastWriter line: request fields as they are,
// "queryString" (query and body parameters) and "cookie" rebuilt from the
// parameters and present only when not empty, "operationExtra" = `extra`.
std::string BuildCollectionEvent(const CollectionRequest& request, const std::string& extra,
                                 uint32_t localTimestamp);

// Builds the event (timestamp now) and hands it to output->SendEventText;
// that call's result, false with no output object.
bool SendCollectionEvent(fwbase::ICloudCenter* output, const CollectionRequest& request,
                         const std::string& extra);

// The URL sample of a record: address = hostname (+ ":" + port when the host
// has no ":") + url (+ "?" + query when "query" is present and not null),
// method, body ("postdata"). False, with no call, when there is no output
// object, the record does not parse or a member cannot be read as text;
// otherwise output->SendUrlSample's result.
bool NotifyNewKeys(fwbase::ICloudCenter* output, const std::string& recordText);
// The same sample from a record ParseRecord accepted (every member it reads
// is text then): false, with no call, only when there is no output object.
bool NotifyNewKeys(fwbase::ICloudCenter* output, const CollectionRequest& request);
