// The search overlay's page (search.html).
import { SearchOverlay } from '../overlay/SearchOverlay';
import { bootPage } from '../theme/bootstrap';

bootPage(<SearchOverlay />, ['search-overlay-body']);
