import { render } from 'preact';
import './console.css';
import { translate } from '../i18n/translate';
import { openWebSocket } from '../protocol/socket';
import { ConsoleApp } from './ConsoleApp';
import { ConsoleSession, signalingUrlFor } from './consoleSession';
import { iceTransportPolicyFor } from './icePolicy';
import { liveVideoStream } from './liveVideo';

document.title = translate('console.pageTitle');
const iceTransportPolicy = iceTransportPolicyFor(window.location.search);
const root = document.getElementById('root');
if (root) {
  render(
    <ConsoleApp
      createSession={(onChange) =>
        new ConsoleSession(
          signalingUrlFor(window.location),
          {
            createSocket: openWebSocket,
            createPeerConnection: (config) => new RTCPeerConnection({ ...config, iceTransportPolicy }),
            liveVideo: (track) => liveVideoStream(track),
          },
          onChange,
        )
      }
    />,
    root,
  );
}
