// A connection component: something datasets open through (a database).
//
// `Connected` is what `GetConnected` reports; setting it runs BeforeConnect,
// `DoConnect`, the clients' connect events and AfterConnect (or the disconnect
// counterparts). While the component is read from a stored description,
// `Connected` := True is only remembered and `Loaded` applies it.
//
// Clients (usually datasets) register with the connection; `DataSets` lists
// the registered datasets in registration order.
#pragma once

#include <functional>
#include <vector>

#include "platform/component.h"

namespace platform {

class TDataSet;

using TConnectChangeEvent = std::function<void(bool Connecting)>;

class TCustomConnection : public TComponent {
public:
    explicit TCustomConnection(TComponent* AOwner) : TComponent(AOwner) {}
    void BeforeDestruction() override;
    void Loaded() override;

    bool Connected() { return GetConnected(); }
    virtual void SetConnected(bool Value);
    void Open() { SetConnected(true); }
    void Close() { SetConnected(false); }

    void RegisterClient(TObject* Client, TConnectChangeEvent Event = nullptr);
    void UnRegisterClient(TObject* Client);
    int DataSetCount() const;
    TDataSet* DataSets(int Index) const;

    TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

protected:
    virtual bool GetConnected() { return false; }
    virtual void DoConnect() {}
    virtual void DoDisconnect() {}
    void SendConnectEvent(bool Connecting);
    bool StreamedConnected() const { return FStreamedConnected; }

private:
    struct Client {
        TObject* Object;
        TConnectChangeEvent Event;
    };
    std::vector<Client> FClients;
    bool FStreamedConnected = false;
};

}  // namespace platform
