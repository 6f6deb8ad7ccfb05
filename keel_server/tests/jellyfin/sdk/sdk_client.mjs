// The SDK as both peer scripts load it: from the folder setup fetched it into, with the
// client and device a TV app of the tests announces.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

export async function loadSdk(sdkDir) {
  const lib = (file) =>
    import(pathToFileURL(path.join(sdkDir, 'node_modules/@jellyfin/sdk/lib', file)).href);
  const { Jellyfin } = await lib('index.js');
  const apis = await lib('utils/api/index.js');
  const jellyfin = new Jellyfin({
    clientInfo: { name: 'Vorelan Peer Test', version: '1.0.0' },
    deviceInfo: { name: 'Living Room TV', id: 'peer-tv-1' },
  });
  return { jellyfin, apis };
}
