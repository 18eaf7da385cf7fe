/*
 * Turns one Connected switch into an ordered sequence of events, client calls and the virtual
 * DoConnect or DoDisconnect. SetConnected is the common path: Open, Close, Loaded and
 * BeforeDestruction all go through it. The client list serves both the connect events and the
 * lookup of registered datasets.
 */
#include "platform/connection.h"

#include <algorithm>

#include "platform/dataset.h"

namespace platform {

void TCustomConnection::BeforeDestruction() {
    TComponent::BeforeDestruction();
    // Disconnecting happens here rather than in a destructor, where DoDisconnect would no longer
    // reach a derived class's override.
    SetConnected(false);
}

void TCustomConnection::Loaded() {
    TComponent::Loaded();
    if (FStreamedConnected) SetConnected(true);
}

void TCustomConnection::SetConnected(bool Value) {
    if (ComponentState().Contains(csReading)) {
        FStreamedConnected = Value;
        return;
    }
    if (Value == GetConnected()) return;
    if (Value) {
        if (BeforeConnect) BeforeConnect(this);
        DoConnect();
        SendConnectEvent(true);
        if (AfterConnect) AfterConnect(this);
    } else {
        if (BeforeDisconnect) BeforeDisconnect(this);
        // Clients hear of it before DoDisconnect runs, the reverse of connecting, where DoConnect
        // comes first.
        SendConnectEvent(false);
        DoDisconnect();
        if (AfterDisconnect) AfterDisconnect(this);
    }
}

void TCustomConnection::RegisterClient(TObject* Client, TConnectChangeEvent Event) {
    for (const auto& c : FClients)
        if (c.Object == Client) return;
    FClients.push_back({Client, std::move(Event)});
}

void TCustomConnection::UnRegisterClient(TObject* Client) {
    FClients.erase(std::remove_if(FClients.begin(), FClients.end(), [&](const auto& c) { return c.Object == Client; }),
                   FClients.end());
}

int TCustomConnection::DataSetCount() const {
    int n = 0;
    for (const auto& c : FClients)
        if (dynamic_cast<TDataSet*>(c.Object) != nullptr) ++n;
    return n;
}

TDataSet* TCustomConnection::DataSets(int Index) const {
    int n = Index;
    for (const auto& c : FClients) {
        auto* ds = dynamic_cast<TDataSet*>(c.Object);
        // n counts down on datasets only: with clients dataset A, another object and dataset B,
        // Index 1 passes A and returns B.
        if (ds != nullptr && n-- == 0) return ds;
    }
    throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
}

void TCustomConnection::SendConnectEvent(bool Connecting) {
    const std::vector<Client> clients = FClients;  // an event may unregister its client
    for (const auto& c : clients)
        if (c.Event) c.Event(Connecting);
}

}  // namespace platform
