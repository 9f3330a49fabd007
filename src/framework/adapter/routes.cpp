/*
 * Wires an adapter into the router and the task scheduler. Each route matches the adapter's name
 * as service and one command type, and runs a closure that keeps the adapter alive. Commands that
 * name a thing resolve its address through one shared lookup and call one report method on it.
 * Only the network reset answers with a message of its own; the other routes return no reply. The
 * two tasks share one initialisation voter: it keeps the first task running until the adapter
 * reports itself initialised, and it holds the second task back until then.
 */
#include "framework/adapter/routes.h"

#include "framework/task/voters.h"
#include "kovobus/util/log.h"

namespace plinth::adapter {
namespace {

using kovobus::Fail;
using kovobus::KovoMessagePtr;
using kovobus::Result;
using kovobus::Wrap;

Result<ThingPtr> getThingByMessage(const Adapter& adapter, const Message& msg) {
  // The payload must be a plain string holding the address; any other value type fails here,
  // before the lookup.
  auto address = msg.Payload->GetStringValue();
  if (!address) return Fail(Wrap(address.error(), "provided address has an incorrect format: {}"));
  ThingPtr thing = adapter.ThingByAddress(*address);
  // A null pointer from the lookup means no thing has that address.
  if (!thing) return kovobus::Failf("thing not found under the provided address: {}", *address);
  return thing;
}

RoutingPtr Route(const AdapterPtr& adapter, std::string command, MessageProcessorFn process) {
  return NewRouting(NewMessageHandler(std::move(process)),
                    {ForService(adapter->Name()), ForType(std::move(command))});
}

// A command that names one thing by its address and asks it for a report.
RoutingPtr ThingReportRoute(const AdapterPtr& adapter, std::string command, std::string failure,
                            std::function<Result<>(Thing&)> send) {
  return Route(adapter, std::move(command),
               [adapter, failure = std::move(failure),
                send = std::move(send)](const Message& msg) -> Result<KovoMessagePtr> {
                 auto thing = getThingByMessage(*adapter, msg);
                 if (!thing) return Fail(thing.error());
                 // `failure` has a single placeholder, which receives the wrapped error.
                 if (auto sent = send(**thing); !sent) {
                   return Fail(Wrap(sent.error(), failure));
                 }
                 // A null message: the route sends no reply of its own.
                 return nullptr;
               });
}

// Drops the "sent" flag of the report operations: a forced report is sent.
template <typename T>
Result<> Done(Result<T> r) {
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

Routes RouteAdapter(AdapterPtr adapter) {
  return {
      ThingReportRoute(adapter, "cmd.thing.get_inclusion_report",
                       "failed to send the inclusion report: {}",
                       [](Thing& t) { return Done(t.SendInclusionReport(true)); }),
      Route(adapter, "cmd.thing.delete",
            [adapter](const Message& msg) -> Result<KovoMessagePtr> {
              auto value = msg.Payload->GetStrMapValue();
              if (!value) {
                return Fail(Wrap(value.error(), "provided address has an incorrect format: {}"));
              }
              // A map without "address" names the empty address.
              auto it = value->find("address");
              const std::string address = it == value->end() ? std::string() : it->second;
              if (auto destroyed = adapter->DestroyThingByAddress(address); !destroyed) {
                return Fail(
                    Wrap(destroyed.error(), "failed to delete thing with address {}: {}", address));
              }
              return nullptr;
            }),
      Route(adapter, "cmd.network.reset",
            [adapter](const Message& msg) -> Result<KovoMessagePtr> {
              if (auto reset = adapter->DestroyAllThings(); !reset) {
                return Fail(Wrap(reset.error(), "failed to reset all things: {}"));
              }
              // The reply carries the adapter's name as service and is given the request's payload
              // as its last argument.
              return kovobus::NewNullMessage("evt.network.reset_done", adapter->Name(), {}, {},
                                             msg.Payload.get());
            }),
      ThingReportRoute(adapter, "cmd.network.get_node", "failed to send the node report: {}",
                       [](Thing& t) { return Done(t.SendConnectivityReport(true)); }),
      Route(adapter, "cmd.network.get_all_nodes",
            [adapter](const Message&) -> Result<KovoMessagePtr> {
              // Unlike the per-thing routes, this sends the adapter's own connectivity report and
              // ignores the command's value.
              if (auto sent = adapter->SendConnectivityReport(); !sent) {
                return Fail(Wrap(sent.error(), "failed to send connectivity report: {}"));
              }
              return nullptr;
            }),
      ThingReportRoute(adapter, "cmd.ping.send", "failed to send the ping report: {}",
                       [](Thing& t) { return t.SendPingReport(); }),
  };
}

std::vector<task::TaskPtr> TaskAdapter(AdapterPtr adapter, kovobus::Nanos interval,
                                       std::vector<task::VoterPtr> voters) {
  // One voter object serves both tasks: negated for the initialisation task, and as it is for the
  // report task.
  auto initialized =
      std::make_shared<task::VoterFn>([adapter] { return adapter->IsInitialized(); });

  auto initialize = task::New(
      [adapter] {
        if (auto done = adapter->InitializeThings(); !done) {
          // A failure is only logged; the task runs again at the next interval while the adapter
          // is still uninitialised.
          kovobus::log::With({{"error", done.error()}}).Errorf("failed to initialize things");
        }
      },
      interval, {task::WhenNot(initialized)});

  // Appended to the caller's voters, which were taken by value, so the report task also depends on
  // the adapter being initialised.
  voters.push_back(initialized);
  auto report = task::New(
      [adapter] {
        for (const ThingPtr& thing : adapter->Things()) {
          // Passing false leaves it to the thing whether the report is due; one thing's failure is
          // logged and the loop goes on to the next thing.
          if (auto sent = thing->SendConnectivityReport(false); !sent) {
            kovobus::log::With({{"error", sent.error()}, {"address", thing->Address()}})
                .Errorf("failed to send connectivity report");
          }
        }
      },
      interval, std::move(voters));
  // The initialisation task comes first, then the report task.
  return {std::move(initialize), std::move(report)};
}

}  // namespace plinth::adapter
