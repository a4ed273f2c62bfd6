// Subscriptions and monitored items of the server: sampling, queues, publishing with
// keep-alives and lifetimes, acknowledgements, a bounded retransmission queue and Republish.
#include <algorithm>
#include <cmath>

#include "opcua/stack/ua_server_internal.h"

namespace ua {
namespace {

template <class T>
T clamp(T v, T lo, T hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// Turns the requested values into the ones the subscription runs with; create and modify both
// report the revised values to the client. Only the settings are written: the counters, the queues
// and next_publish stay as they are.
void revise(UA_Server* s, Subscription& sub, double interval, uint32_t lifetime, uint32_t keepalive,
            uint32_t max_notifications) {
  const UA_ServerConfig* c = s->config;
  // NaN has to be replaced before the clamp, which would let it through because both of its
  // comparisons are false.
  if (!(interval > 0) || std::isnan(interval)) interval = c->publishingIntervalMin;
  sub.interval = clamp(interval, c->publishingIntervalMin, c->publishingIntervalMax);
  sub.keepalive = clamp(keepalive, c->keepAliveCountMin, c->keepAliveCountMax);
  lifetime = clamp(lifetime, c->lifeTimeCountMin, c->lifeTimeCountMax);
  // The lifetime has to span at least three keep-alives, or an idle subscription could expire
  // before a keep-alive resets its counter. With a keep-alive count of 10, a lifetime of 20
  // becomes 30. This comes after the clamp, so the result can exceed lifeTimeCountMax.
  if (lifetime < 3 * sub.keepalive) lifetime = 3 * sub.keepalive;
  sub.lifetime = lifetime;
  sub.max_notifications = (max_notifications == 0 || max_notifications > c->maxNotificationsPerPublish)
                              ? c->maxNotificationsPerPublish
                              : max_notifications;
}

// Reads a scalar number as a double for the deadband test. Arrays and other types give false, and
// out counts only when the result is true. Signed types are read unsigned and cast, so the byte
// 0xFF becomes -1. 64-bit integers beyond 2^53 lose their low digits in the conversion.
bool numeric(const Variant& v, double& out) {
  if (v.array) return false;
  Reader r(v.raw);
  switch (v.type) {
    case kSByte: out = int8_t(r.u8()); break;
    case kByte: out = r.u8(); break;
    case kInt16: out = int16_t(r.u16()); break;
    case kUInt16: out = r.u16(); break;
    case kInt32: out = int32_t(r.u32()); break;
    case kUInt32: out = r.u32(); break;
    case kInt64: out = double(int64_t(r.u64())); break;
    case kUInt64: out = double(r.u64()); break;
    case kFloat: {
      float f;
      r(f);
      out = f;
      break;
    }
    case kDouble: r(out); break;
    default: return false;
  }
  return r.ok();
}

// Decides whether a sample is worth queuing, compared with the last one that was. The order
// matters: the first sample counts as a change, then a different status does whatever the trigger,
// and trigger 0 stops there. A missing status equals status 0.
bool changed(const MonItem& m, const DataValue& now) {
  if (!m.has_last) return true;
  const DataValue& was = m.last;
  UA_StatusCode a = was.has_status ? was.status : 0, b = now.has_status ? now.status : 0;
  if (a != b) return true;
  if (m.filter.trigger == 0) return false;
  bool value_changed;
  double x, y;
  if (m.filter.deadband_type == 1 && numeric(was.value, x) && numeric(now.value, y)) {
    // The difference must exceed the deadband, not just reach it: with 0.5, a step from 10.0 to
    // 10.5 is no change and one to 10.6 is. Values that are not numeric scalars fall to the exact
    // comparison below.
    value_changed = std::fabs(x - y) > m.filter.deadband;
  } else {
    value_changed = !(was.value == now.value) || was.has_value != now.has_value;
  }
  if (value_changed) return true;
  return m.filter.trigger == 2 && was.src_ts != now.src_ts;
}

// Keeps the queue within queue_size, which must be at least 1 because a full queue gives up an
// element before the new one goes in. With size 3 holding 1, 2, 3, the value 4 leaves 2, 3, 4 when
// the oldest is discarded, and 1, 2, 4 otherwise.
void enqueue(MonItem& m, const DataValue& dv) {
  if (m.queue.size() >= m.queue_size) {
    if (m.discard_oldest) {
      m.queue.pop_front();
    } else {
      m.queue.pop_back();
    }
  }
  m.queue.push_back(dv);
}

void sample(UA_Server* s, MonItem& m) {
  DataValue dv = read_attribute(s, m.item, m.timestamps);
  if (changed(m, dv)) {
    // The baseline moves only on a change, so slow drift adds up. With a deadband of 0.5, the
    // samples 10.0, 10.3, 10.6 queue the first and the third, because 10.6 is still compared with
    // 10.0.
    m.last = dv;
    m.has_last = true;
    if (m.mode != UA_MONITORINGMODE_DISABLED) enqueue(m, dv);
  }
}

// The message of the retransmission queue with this sequence number, or its end.
std::deque<NotificationMessage>::iterator find_message(Subscription& sub, uint32_t sequence) {
  return std::find_if(sub.retransmit.begin(), sub.retransmit.end(),
                      [&](const NotificationMessage& n) { return n.sequence == sequence; });
}

// Answers the oldest waiting publish request with a fault.
void fail_oldest_publish(UA_Server* s, Session& se, UA_StatusCode code) {
  // Needs a waiting request; the callers check or know that the queue is not empty. Without a
  // channel the request is dropped with no answer.
  PendingPublish p = std::move(se.publish.front());
  se.publish.pop_front();
  if (se.channel) fault(s, se.channel, p.request, p.handle, code);
}

std::vector<uint32_t> available(const Subscription& sub) {
  std::vector<uint32_t> out;
  for (const NotificationMessage& n : sub.retransmit) out.push_back(n.sequence);
  return out;
}

// Sends one publish response for sub: its notifications (when there are any) or a keep-alive.
bool publish_one(UA_Server* s, Session& se, Subscription& sub, bool keepalive_only) {
  // With no request waiting or no channel nothing has been changed yet, and false tells the caller
  // to try again later and to count the interval against the lifetime.
  if (se.publish.empty() || !se.channel) return false;
  PendingPublish p = std::move(se.publish.front());
  se.publish.pop_front();
  PublishResponse resp;
  resp.header = header_for(p.handle);
  resp.subscription = sub.id;
  // The results of the acknowledgements that came with this request, worked out when it arrived;
  // they may concern other subscriptions than the one answered here.
  resp.results = std::move(p.ack_results);
  resp.message.publish_time = UA_DateTime_now();
  resp.message.sequence = sub.next_seq;  // a message without notifications carries it unused
  if (!keepalive_only) {
    DataChangeNotification dcn;
    bool more = false;
    for (auto& [id, m] : sub.items) {
      if (m.mode != UA_MONITORINGMODE_REPORTING) continue;
      while (!m.queue.empty()) {
        // Checked only while a value is still queued, so more is set just when something is left
        // behind. With a limit of 100, exactly 100 queued values give a full message and more
        // stays false; the 101st sets it and remains queued for a later response.
        if (dcn.items.size() >= sub.max_notifications) {
          more = true;
          break;
        }
        dcn.items.push_back(MonitoredItemNotification{m.handle, std::move(m.queue.front())});
        m.queue.pop_front();
      }
    }
    if (!dcn.items.empty()) {
      // Only a message with data uses up a sequence number. After 0xFFFFFFFF the count goes on at
      // 1, so 0 is skipped.
      sub.next_seq = sub.next_seq == 0xFFFFFFFFu ? 1 : sub.next_seq + 1;
      resp.message.data.push_back(extension(id::DataChangeNotification, dcn));
      // Kept for Republish until the client acknowledges it or newer messages push it out. It is
      // stored before the list of available numbers is built, so that list includes the message
      // being sent.
      sub.retransmit.push_back(resp.message);
      while (sub.retransmit.size() > s->config->maxRetransmissionQueueSize) sub.retransmit.pop_front();
    }
    resp.more = more;
    sub.late = more;
  }
  resp.available = available(sub);
  // Any response sent for the subscription, data or keep-alive, restarts both counts.
  sub.keepalive_counter = 0;
  sub.lifetime_counter = 0;
  respond(s, se.channel, p.request, id::PublishResp, resp);
  return true;
}

// Values queued by an item in sampling mode do not count; they wait until the item is set to
// reporting, just as publish_one skips them.
bool has_notifications(const Subscription& sub) {
  for (const auto& [id, m] : sub.items)
    if (m.mode == UA_MONITORINGMODE_REPORTING && !m.queue.empty()) return true;
  return false;
}

// The session owns the subscription, so the pointer is good only until it is erased from subs.
Subscription* find_sub(Session& se, uint32_t id) {
  auto it = se.subs.find(id);
  return it == se.subs.end() ? nullptr : it->second.get();
}

// The subscription a request names; one the session does not have is answered with
// BadSubscriptionIdInvalid (nullptr).
Subscription* take_sub(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, uint32_t handle,
                       uint32_t id) {
  Subscription* sub = find_sub(se, id);
  if (!sub) fault(s, ch, request, handle, UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID);
  return sub;
}

// What CreateMonitoredItems and ModifyMonitoredItems check before their items: the request, its
// subscription, the timestamps to return and the list of items. nullptr: answered with a fault.
template <class Q>
Subscription* take_items_request(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r,
                                 Q& q) {
  if (!take_request(s, ch, request, r, q)) return nullptr;
  Subscription* sub = take_sub(s, se, ch, request, q.header.handle, q.subscription);
  if (!sub) return nullptr;
  if (q.timestamps > UA_TIMESTAMPSTORETURN_NEITHER) {
    fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADTIMESTAMPSTORETURNINVALID);
    return nullptr;
  }
  return take_operations(s, ch, request, q.header.handle, q.items) ? sub : nullptr;
}

UA_StatusCode check_filter(const ExtensionObject& f, DataChangeFilter& out) {
  // Without a filter the default one applies. The reset also keeps values from an earlier use of
  // out from showing through.
  out = DataChangeFilter{};
  if (f.enc == 0 && f.type.null()) return UA_STATUSCODE_GOOD;
  if (f.type.is(id::DataChangeFilter)) {
    if (f.enc != 1 || !decode(f.body, out) || out.trigger > 2)
      return UA_STATUSCODE_BADMONITOREDITEMFILTERINVALID;
    if (out.deadband_type > 1) return UA_STATUSCODE_BADMONITOREDITEMFILTERUNSUPPORTED;
    // The negated comparison refuses a NaN deadband as well as a negative one.
    if (out.deadband_type == 1 && !(out.deadband >= 0)) return UA_STATUSCODE_BADMONITOREDITEMFILTERINVALID;
    return UA_STATUSCODE_GOOD;
  }
  if (f.type.is(id::EventFilter) || f.type.is(id::AggregateFilter))
    return UA_STATUSCODE_BADMONITOREDITEMFILTERUNSUPPORTED;
  return UA_STATUSCODE_BADMONITOREDITEMFILTERINVALID;
}

void set_params(UA_Server* s, const Subscription& sub, MonItem& m, const MonitoringParameters& p) {
  const UA_ServerConfig* c = s->config;
  m.handle = p.handle;
  double iv = p.sampling;
  // A negative or NaN sampling interval takes the publishing interval of the subscription as it is
  // now, within the configured limits; changing that interval later does not change the item. Zero
  // is not replaced, only clamped to the minimum.
  if (iv < 0 || std::isnan(iv)) iv = sub.interval;
  m.sampling = clamp(iv, c->samplingIntervalMin, c->samplingIntervalMax);
  // When a modified item gets a shorter queue, the oldest values are dropped whatever
  // discard_oldest says: 5 queued values cut to a size of 2 leave the last two.
  m.queue_size = clamp(p.queue, c->queueSizeMin, c->queueSizeMax);
  m.discard_oldest = p.discard_oldest;
  while (m.queue.size() > m.queue_size) m.queue.pop_front();
}

void create_items(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  CreateMonitoredItemsRequest q;
  Subscription* sub = take_items_request(s, se, ch, request, r, q);
  if (!sub) return;
  respond_results<MonitoredItemCreateResult>(
      s, ch, request, q.header.handle, id::CreateMonResp, q.items, [&](const MonitoredItemCreateRequest& it) {
        MonitoredItemCreateResult res;
        DataChangeFilter filter;
        auto node = s->nodes.find(it.item.node);
        if (node == s->nodes.end()) {
          res.status = UA_STATUSCODE_BADNODEIDUNKNOWN;
        } else if (it.mode > UA_MONITORINGMODE_REPORTING) {
          res.status = UA_STATUSCODE_BADMONITORINGMODEINVALID;
        } else if (sub->items.size() >= s->config->maxMonitoredItemsPerSubscription) {
          res.status = UA_STATUSCODE_BADTOOMANYMONITOREDITEMS;
        } else {
          // One trial read refuses items whose attribute, index range or encoding is invalid. Any
          // other bad status is accepted, because it may pass and is itself something to report to
          // the client.
          DataValue probe = read_attribute(s, it.item, 3);
          if (probe.has_status && (probe.status == UA_STATUSCODE_BADATTRIBUTEIDINVALID ||
                                   probe.status == UA_STATUSCODE_BADINDEXRANGEINVALID ||
                                   probe.status == UA_STATUSCODE_BADDATAENCODINGINVALID)) {
            res.status = probe.status;
          } else {
            res.status = check_filter(it.params.filter, filter);
            // A filter is accepted only on the Value attribute; for the other attributes the
            // client has to leave it out.
            if (res.status == UA_STATUSCODE_GOOD && !it.params.filter.type.null() &&
                it.item.attribute != UA_ATTRIBUTEID_VALUE)
              res.status = UA_STATUSCODE_BADFILTERNOTALLOWED;
          }
        }
        if (res.status == UA_STATUSCODE_GOOD) {
          MonItem m;
          m.id = s->next_item++;
          m.item = it.item;
          m.mode = it.mode;
          m.timestamps = q.timestamps;
          m.filter = filter;
          // Must come before the first sample, which needs the queue size to enqueue. Timestamps
          // are set earlier for the same reason, as the read uses them.
          set_params(s, *sub, m, it.params);
          if (m.mode != UA_MONITORINGMODE_DISABLED) sample(s, m);  // the first value is queued at once
          m.next_sample = mono_ms() + int64_t(m.sampling);
          res.id = m.id;
          res.sampling = m.sampling;
          res.queue = m.queue_size;
          sub->items[m.id] = std::move(m);
        }
        return res;
      });
  // The new items may already hold their first value. If the subscription's interval has elapsed
  // and a publish request is waiting, it goes out now instead of at the next iteration.
  publish_late(s, se);
}

void modify_items(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  ModifyMonitoredItemsRequest q;
  Subscription* sub = take_items_request(s, se, ch, request, r, q);
  if (!sub) return;
  respond_results<MonitoredItemModifyResult>(
      s, ch, request, q.header.handle, id::ModifyMonResp, q.items, [&](const MonitoredItemModifyRequest& it) {
        MonitoredItemModifyResult res;
        auto m = sub->items.find(it.id);
        DataChangeFilter filter;
        if (m == sub->items.end()) {
          res.status = UA_STATUSCODE_BADMONITOREDITEMIDINVALID;
        } else if ((res.status = check_filter(it.params.filter, filter)) == UA_STATUSCODE_GOOD) {
          set_params(s, *sub, m->second, it.params);
          m->second.filter = filter;
          m->second.timestamps = q.timestamps;
          res.sampling = m->second.sampling;
          res.queue = m->second.queue_size;
        }
        return res;
      });
}

}  // namespace

// Spends waiting publish requests on subscriptions that have something to send and whose interval
// has elapsed. Each one gets at most one response per call, and next_publish is left for
// subscriptions_iterate to advance.
void publish_late(UA_Server* s, Session& se) {
  for (auto& [id, sub] : se.subs) {
    if (se.publish.empty()) return;
    if (sub->enabled && (sub->late || has_notifications(*sub)) && sub->next_publish <= mono_ms())
      publish_one(s, se, *sub, false);
  }
}

// The periodic work of one session: it expires publish requests, samples the items that are due,
// then runs each subscription whose publishing interval has passed. Sampling comes before
// publishing, so a value read in this round can go out in the same round.
void subscriptions_iterate(UA_Server* s, Session& se, int64_t now) {
  // Publish requests whose time-out hint has passed.
  while (!se.publish.empty() && se.publish.front().deadline && se.publish.front().deadline < now)
    fail_oldest_publish(s, se, UA_STATUSCODE_BADTIMEOUT);
  for (auto it = se.subs.begin(); it != se.subs.end();) {
    Subscription& sub = *it->second;
    for (auto& [id, m] : sub.items) {
      if (m.mode != UA_MONITORINGMODE_DISABLED && now >= m.next_sample) {
        sample(s, m);
        // Counted from now and not from the missed due time, so a delayed iteration skips samples
        // instead of catching up in a burst.
        m.next_sample = now + int64_t(m.sampling);
      }
    }
    if (now < sub.next_publish) {
      ++it;
      continue;
    }
    sub.next_publish = now + int64_t(sub.interval);
    bool sent = false;
    if (sub.enabled && has_notifications(sub)) {
      sent = publish_one(s, se, sub, false);
      // The values stay in their queues; the flag records that a response is owed.
      if (!sent) sub.late = true;
    } else if (++sub.keepalive_counter >= sub.keepalive) {
      sent = publish_one(s, se, sub, true);
      // Holds the counter at the limit, so the keep-alive is tried again at the next interval and
      // not after another full count.
      if (!sent) sub.keepalive_counter = sub.keepalive;
    }
    // Counts every interval without a response, quiet ones included. With a keep-alive of 10 and a
    // lifetime of 30, a client that keeps requests waiting resets the count at the tenth quiet
    // interval, while one that sends none loses the subscription at the thirtieth.
    if (!sent && ++sub.lifetime_counter >= sub.lifetime) {
      it = se.subs.erase(it);  // no client asked for its data in its whole lifetime
      continue;
    }
    ++it;
  }
  // With no subscription left nothing could answer the waiting requests. This also covers those
  // left over when delete_subscriptions removed the last one.
  if (se.subs.empty()) {
    while (!se.publish.empty()) fail_oldest_publish(s, se, UA_STATUSCODE_BADNOSUBSCRIPTION);
  }
}

namespace {

void create_subscription(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  const UA_ServerConfig* c = s->config;
  CreateSubscriptionRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (se.subs.size() >= c->maxSubscriptionsPerSession)
    return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS);
  auto sub = std::make_unique<Subscription>();
  sub->id = s->next_sub++;
  revise(s, *sub, q.interval, q.lifetime, q.keepalive, q.max_notifications);
  sub->enabled = q.enabled;
  sub->priority = q.priority;
  sub->next_publish = mono_ms() + int64_t(sub->interval);
  // Built before the move below, which leaves sub empty.
  CreateSubscriptionResponse resp{header_for(q.header.handle), sub->id, sub->interval, sub->lifetime,
                                  sub->keepalive};
  se.subs[sub->id] = std::move(sub);
  respond(s, ch, request, id::CreateSubResp, resp);
}

void modify_subscription(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  ModifySubscriptionRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  Subscription* sub = take_sub(s, se, ch, request, q.header.handle, q.id);
  if (!sub) return;
  // The publishing time already scheduled stays; a new interval counts from the one after it.
  revise(s, *sub, q.interval, q.lifetime, q.keepalive, q.max_notifications);
  sub->priority = q.priority;
  respond(
      s, ch, request, id::ModifySubResp,
      ModifySubscriptionResponse{header_for(q.header.handle), sub->interval, sub->lifetime, sub->keepalive});
}

void set_publishing_mode(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  SetPublishingModeRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (!take_operations(s, ch, request, q.header.handle, q.ids)) return;
  respond_results<uint32_t>(s, ch, request, q.header.handle, id::SetPubModeResp, q.ids, [&](uint32_t id) {
    Subscription* sub = find_sub(se, id);
    // Only sending of data stops. Items are still sampled and queued while publishing is off, and
    // keep-alives still go out.
    if (sub) sub->enabled = q.enabled;
    return sub ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
  });
}

void delete_subscriptions(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  IdsRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (!take_operations(s, ch, request, q.header.handle, q.ids)) return;
  respond_results<uint32_t>(s, ch, request, q.header.handle, id::DeleteSubResp, q.ids, [&](uint32_t id) {
    // Takes the items and the retransmission queue with it. An id named twice succeeds the first
    // time and is invalid the second.
    return se.subs.erase(id) ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
  });
}

void transfer_subscriptions(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  TransferRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (!take_operations(s, ch, request, q.header.handle, q.ids)) return;
  // Sessions end with their channel, so only this session's own subscriptions exist.
  respond_results<TransferResult>(s, ch, request, q.header.handle, id::TransferResp, q.ids, [&](uint32_t id) {
    TransferResult tr;
    Subscription* sub = find_sub(se, id);
    tr.status = sub ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
    // The sequence numbers the client can still fetch with Republish, oldest first.
    if (sub) tr.available = available(*sub);
    return tr;
  });
}

void set_monitoring_mode(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  SetMonitoringModeRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  Subscription* sub = take_sub(s, se, ch, request, q.header.handle, q.subscription);
  if (!sub) return;
  // One mode applies to all the ids, so a bad one fails the whole request before any item is
  // changed.
  if (q.mode > UA_MONITORINGMODE_REPORTING)
    return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADMONITORINGMODEINVALID);
  if (!take_operations(s, ch, request, q.header.handle, q.ids)) return;
  respond_results<uint32_t>(s, ch, request, q.header.handle, id::SetMonModeResp, q.ids, [&](uint32_t id) {
    auto m = sub->items.find(id);
    if (m == sub->items.end()) return UA_STATUSCODE_BADMONITOREDITEMIDINVALID;
    m->second.mode = q.mode;
    // Old values must not come out when the item is enabled again. Switching between sampling and
    // reporting keeps the queue.
    if (q.mode == UA_MONITORINGMODE_DISABLED) m->second.queue.clear();
    return UA_STATUSCODE_GOOD;
  });
}

void delete_items(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  DeleteMonitoredItemsRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  Subscription* sub = take_sub(s, se, ch, request, q.header.handle, q.subscription);
  if (!sub) return;
  if (!take_operations(s, ch, request, q.header.handle, q.ids)) return;
  respond_results<uint32_t>(s, ch, request, q.header.handle, id::DeleteMonResp, q.ids, [&](uint32_t id) {
    return sub->items.erase(id) ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADMONITOREDITEMIDINVALID;
  });
}

void publish(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  const UA_ServerConfig* c = s->config;
  PublishRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (too_many(s, q.acks)) return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADTOOMANYOPERATIONS);
  PendingPublish p;
  p.request = request;
  p.handle = q.header.handle;
  // Without a hint the deadline keeps its default; subscriptions_iterate takes zero as no
  // deadline.
  if (q.header.timeout_hint) p.deadline = mono_ms() + int64_t(q.header.timeout_hint);
  // Acknowledgements take effect on arrival, even if the request then waits a long time for its
  // answer. The same number sent twice gives Good and then BadSequenceNumberUnknown, as the first
  // one removed the message.
  for (const SubscriptionAck& a : q.acks) {
    Subscription* sub = find_sub(se, a.subscription);
    UA_StatusCode rc = UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
    if (sub) {
      auto n = find_message(*sub, a.sequence);
      rc = UA_STATUSCODE_BADSEQUENCENUMBERUNKNOWN;
      if (n != sub->retransmit.end()) {
        sub->retransmit.erase(n);
        rc = UA_STATUSCODE_GOOD;
      }
    }
    p.ack_results.push_back(rc);
  }
  // Answered with a full response instead of a fault, so that the acknowledgement results still
  // reach the client.
  if (se.subs.empty()) {
    PublishResponse resp;
    resp.header = header_for(q.header.handle, UA_STATUSCODE_BADNOSUBSCRIPTION);
    resp.results = std::move(p.ack_results);
    respond(s, ch, request, id::PublishResp, resp);
    return;
  }
  // The session's channel is ch: the request came through its session.
  if (se.publish.size() >= c->maxPublishRequestsPerSession)
    fail_oldest_publish(s, se, UA_STATUSCODE_BADTOOMANYPUBLISHREQUESTS);
  // Queued first and served by publish_late, so an older waiting request is answered before this
  // one.
  se.publish.push_back(std::move(p));
  publish_late(s, se);
}

void republish(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  RepublishRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  Subscription* sub = take_sub(s, se, ch, request, q.header.handle, q.subscription);
  if (!sub) return;
  // The message stays in the retransmission queue, so it can be fetched again until it is
  // acknowledged or pushed out.
  auto n = find_message(*sub, q.sequence);
  if (n == sub->retransmit.end())
    return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADMESSAGENOTAVAILABLE);
  respond(s, ch, request, id::RepublishResp, RepublishResponse{header_for(q.header.handle), *n});
}

}  // namespace

// True means the service has taken the request and answers it itself, with a fault if need be, so
// the caller must not answer again. serve checks its own list of known types first, so a new case
// here needs an entry there too.
bool handle_subscription_service(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t type, Reader& r,
                                 uint32_t request) {
  switch (type) {
    case id::CreateSubReq: create_subscription(s, se, ch, request, r); return true;
    case id::ModifySubReq: modify_subscription(s, se, ch, request, r); return true;
    case id::SetPubModeReq: set_publishing_mode(s, se, ch, request, r); return true;
    case id::DeleteSubReq: delete_subscriptions(s, se, ch, request, r); return true;
    case id::TransferReq: transfer_subscriptions(s, se, ch, request, r); return true;
    case id::CreateMonReq: create_items(s, se, ch, request, r); return true;
    case id::ModifyMonReq: modify_items(s, se, ch, request, r); return true;
    case id::SetMonModeReq: set_monitoring_mode(s, se, ch, request, r); return true;
    case id::DeleteMonReq: delete_items(s, se, ch, request, r); return true;
    case id::PublishReq: publish(s, se, ch, request, r); return true;
    case id::RepublishReq: republish(s, se, ch, request, r); return true;
    default: return false;
  }
}

}  // namespace ua
