// The Friends page. It is told whenever the visible page changes; until the Friends client is in
// place it shows nothing and sends nothing.

export function showFriends(visible) {
  void visible;
}
