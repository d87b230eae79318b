// Helpers that the landing page and the queue page share; loaded by both before their own script.
'use strict';

function $(id) { return document.getElementById(id); }

// Text made safe for markup: "&" first, then "<", ">" and the double quote.
function esc(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// The form of "человек" that goes with the count n.
function ruPeople(n) {
  var m = n % 100, k = n % 10;
  if (m >= 11 && m <= 19) return 'человек';
  if (k === 1) return 'человек';
  if (k >= 2 && k <= 4) return 'человека';
  return 'человек';
}

function pad2(n) { return (n < 10 ? '0' : '') + n; }

// Storage can be switched off or full; the pages then work for this visit only.
function loadKey(k) { try { return localStorage.getItem(k) || ''; } catch (e) { return ''; } }
function storeKey(k, v) { try { localStorage.setItem(k, v); } catch (e) {} }
function forgetKey(k) { try { localStorage.removeItem(k); } catch (e) {} }
