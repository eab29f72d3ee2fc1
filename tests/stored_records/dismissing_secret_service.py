'''A secret service whose user cancels every prompt (python-dbusmock template).

Like gnome-keyring before its first keyring exists: the default alias names
no collection, so storing a secret asks to create one, and the user
dismisses that prompt ("choose a password") after "delay" ms (parameter,
default 200). Searches find nothing. The mock's call log (GetCalls) counts
the collections asked for, one per prompt.
'''

import dbus
from dbusmock.mockobject import objects
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False

PROMPT_IFACE = 'org.freedesktop.Secret.Prompt'
NO_OBJECT = dbus.ObjectPath('/')


def open_session(self, algorithm, _input):
    if algorithm != 'plain':
        raise dbus.exceptions.DBusException('only plain', name='org.freedesktop.DBus.Error.NotSupported')
    return (dbus.String('', variant_level=1), dbus.ObjectPath('/org/freedesktop/secrets/session/1'))


def dismiss_later(self, _window):
    def dismiss():
        self.EmitSignal(PROMPT_IFACE, 'Completed', 'bv', [True, self.dismissed_result])
        return False
    # After the answer to Prompt, as a person would take a while.
    GLib.timeout_add(self.delay, dismiss)


def new_prompt(service, dismissed_result):
    service.prompts += 1
    path = '/org/freedesktop/secrets/prompt/%d' % service.prompts
    service.AddObject(path, PROMPT_IFACE, {}, [('Dismiss', '', '', '')])
    prompt = objects[path]
    prompt.delay = service.delay
    # What the prompt's operation yields, of its type, when dismissed.
    prompt.dismissed_result = dismissed_result
    prompt.AddMethods(PROMPT_IFACE, [('Prompt', 's', '', dismiss_later)])
    return dbus.ObjectPath(path)


def unlock(self, paths):
    nothing = dbus.Array([], signature='o')
    if not paths:
        return (nothing, NO_OBJECT)
    return (nothing, new_prompt(self, dbus.Array([], signature='o', variant_level=1)))


def load(mock, parameters):
    mock.delay = int(parameters.get('delay', 200))
    mock.prompts = 0
    mock.AddProperty(MAIN_IFACE, 'Collections', dbus.Array([], signature='o'))
    mock.AddMethods(MAIN_IFACE, [
        ('OpenSession', 'sv', 'vo', open_session),
        ('SearchItems', 'a{ss}', 'aoao',
         lambda self, _attrs: (dbus.Array([], signature='o'), dbus.Array([], signature='o'))),
        ('ReadAlias', 's', 'o', lambda self, _name: NO_OBJECT),
        ('Unlock', 'ao', 'aoo', unlock),
        ('CreateCollection', 'a{sv}s', 'oo',
         lambda self, _props, _alias: (NO_OBJECT, new_prompt(self, dbus.ObjectPath('/', variant_level=1)))),
    ])
    mock.AddObject('/org/freedesktop/secrets/session/1', 'org.freedesktop.Secret.Session', {},
                   [('Close', '', '', '')])
