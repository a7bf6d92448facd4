#include <QObject>
#include <QtPlugin>

// A valid Qt plugin whose root object serves some other interface than the agent's Plugin.
class ForeignPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.example.Foreign/1.0")
};

#include "foreignplugin.moc"
