// The adapter's bus commands and periodic tasks.
//
// Routes (each for messages whose service is exactly the adapter's name and
// whose type is exactly the command; the topic is not examined):
//   cmd.thing.get_inclusion_report  <address>         publishes the inclusion report
//   cmd.thing.delete                {"address": ...}  destroys the thing
//   cmd.network.reset                                 destroys every thing, replies
//                                                     evt.network.reset_done
//   cmd.network.get_node            <address>         publishes the node report
//   cmd.network.get_all_nodes                         publishes the all-nodes report
//   cmd.ping.send                   <address>         publishes the ping report
// A failure answers with the router's error report.
//
// Tasks: the initialisation task runs InitializeThings at every interval
// until the adapter is initialised, and never again after that; the
// connectivity task then sends every thing's unforced node report at every
// interval. Both log their failures and never stop.
#pragma once

#include <memory>
#include <vector>

#include "framework/adapter/adapter.h"
#include "framework/router/routing.h"
#include "framework/task/task.h"
#include "kovobus/util/duration.h"

namespace plinth::adapter {

Routes RouteAdapter(AdapterPtr adapter);

std::vector<task::TaskPtr> TaskAdapter(AdapterPtr adapter, kovobus::Nanos interval,
                                       std::vector<task::VoterPtr> voters = {});

}  // namespace plinth::adapter
