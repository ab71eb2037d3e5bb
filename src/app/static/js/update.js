// The update banner (#update-banner). The update check and its banner are
// added here; the page calls initUpdates() once at start-up.

export function initUpdates() {}
