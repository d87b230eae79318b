// The queue page's service worker. It exists so that alerts can be shown through
// registration.showNotification (Chrome for Android has no `new Notification`) and so that a tap
// on one brings the queue's tab forward. It has no fetch handler: nothing is cached and every
// request, the live page's included, goes to the network as if there were no worker.
'use strict';

self.addEventListener('install', function() { self.skipWaiting(); });
self.addEventListener('activate', function(ev) { ev.waitUntil(self.clients.claim()); });

self.addEventListener('notificationclick', function(ev) {
  ev.notification.close();
  var want = ev.notification.data && ev.notification.data.url;
  var path = want ? new URL(want, self.location.href).pathname : '/';
  ev.waitUntil(self.clients.matchAll({type: 'window', includeUncontrolled: true}).then(function(tabs) {
    for (var i = 0; i < tabs.length; i++) {
      if (new URL(tabs[i].url).pathname === path && 'focus' in tabs[i]) return tabs[i].focus();
    }
    if (self.clients.openWindow) return self.clients.openWindow(want || '/');
  }));
});
