// What scripts/build-extension.sh writes as build.js.
export const DEVELOPMENT: boolean;
